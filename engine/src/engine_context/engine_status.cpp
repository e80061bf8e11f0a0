/*
 * Each function forwards to the StatusManager that the engine context owns. The references
 * returned point into that manager, so the engine must outlive their use.
 */
#include "engine/src/engine_context/engine_status.h"

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"

namespace vlim {

AsyncMutex<ConnectionStatus>& connection_status_mutex(EngineContext& engine) {
  return engine.status_manager().connection_status();
}

// Shared, so that a queued status report can keep the slot after change_connection_status has
// returned.
std::shared_ptr<ConnectionStatusListenerSlot> connection_status_listener_slot(
    EngineContext& engine) {
  return engine.status_manager().connection_status_listener();
}

ListenerSlot<void(DatabaseStatus)>& database_status_slot(EngineContext& engine) {
  return engine.status_manager().database_status_listener();
}

ListenerSlot<void(std::int32_t)>& cmp_send_slot(EngineContext& engine) {
  return engine.status_manager().cmp_send_listener();
}

ListenerSlot<void(std::string, ChatroomStatus)>& chatroom_status_slot(EngineContext& engine) {
  return engine.status_manager().chatroom_status_listener();
}

// Not a coroutine itself: it hands on the manager's awaitable, which runs only once awaited, so
// the engine must still exist then.
boost::asio::awaitable<ConnectionStatus> current_connection_status(EngineContext& engine) {
  return engine.status_manager().get_connection_status();
}

boost::asio::awaitable<AppState> current_app_state(EngineContext& engine) {
  return engine.status_manager().get_app_state();
}

}  // namespace vlim
