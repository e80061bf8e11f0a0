#include "engine/src/engine_context/engine_status.h"

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"

namespace vlim {

boost::asio::awaitable<ConnectionStatus> current_connection_status(EngineContext& engine) {
  return engine.status_manager().get_connection_status();
}

boost::asio::awaitable<void> notify_cmp_send(EngineContext& engine, std::int32_t kind) {
  auto hook = co_await engine.status_manager().get_cmp_send_listener_lock();
  if (*hook) (**hook)(kind);
}

}  // namespace vlim
