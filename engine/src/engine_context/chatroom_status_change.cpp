// A chat room's status change and its report to the host.
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_context/engine_status.h"

namespace vlim {

namespace asio = boost::asio;

asio::awaitable<bool> EngineContext::set_chatroom_status(std::string room_id,
                                                         ChatroomStatus status) {
  log_fields(*this, LogLevel::Info, "P-set_chatroom_status-S", "room_id", {room_id});
  const bool accepted = co_await chatroom_context_->set_status(room_id, status);
  if (!accepted) {
    // The host keeps the status it heard last, which is still the stored one.
    log_fields(*this, LogLevel::Warn, "P-set_chatroom_status-E", "room_id|refused_status",
               {room_id, status.name()});
    co_return false;
  }
  // The room map's lock is released: the listener may read the context.
  (void)co_await chatroom_status_slot(*this).notify(std::move(room_id), status);
  co_return true;
}

}  // namespace vlim
