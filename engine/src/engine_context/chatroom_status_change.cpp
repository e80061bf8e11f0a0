// A chat room's status change and its report to the host.
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_context/engine_status.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

// Records a refused change, or reports an accepted one to the host.
asio::awaitable<bool> report_status(EngineContext& engine, std::string room_id,
                                    const ChatroomStatus& status, bool accepted) {
  if (!accepted) {
    // The host keeps the status it heard last, which is still the stored one.
    log_fields(engine, LogLevel::Warn, "P-set_chatroom_status-E", "room_id|refused_status",
               {room_id, status.name()});
    co_return false;
  }
  // The room map's lock is released: the listener may read the context.
  (void)co_await chatroom_status_slot(engine).notify(std::move(room_id), status);
  co_return true;
}

}  // namespace

asio::awaitable<bool> EngineContext::set_chatroom_status(std::string room_id,
                                                         ChatroomStatus status) {
  log_fields(*this, LogLevel::Info, "P-set_chatroom_status-S", "room_id", {room_id});
  const bool accepted = co_await chatroom_context_->set_status(room_id, status);
  co_return co_await report_status(*this, std::move(room_id), status, accepted);
}

asio::awaitable<ChatroomContext::StatusChange> set_chatroom_status_if(
    EngineContext& engine, std::string room_id, ChatroomStatus status, ChatroomContext::Room only,
    ChatroomContext::Update with) {
  using StatusChange = ChatroomContext::StatusChange;
  log_fields(engine, LogLevel::Info, "P-set_chatroom_status-S", "room_id", {room_id});
  const StatusChange change =
      co_await engine.chatroom_context().set_status(room_id, status, only, std::move(with));
  if (change == StatusChange::Gone) co_return change;
  (void)co_await report_status(engine, std::move(room_id), status, change == StatusChange::Applied);
  co_return change;
}

}  // namespace vlim
