// A chat room's status change and its report to the host.
#include <boost/asio/this_coro.hpp>

#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_context/engine_status.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

// The step of an accepted change that queues its report: it runs under the
// room map's lock, so reports keep the order of the changes, while the
// host's listener runs later from the report queue, outside every lock (a
// listener that blocks holds up only the reports behind it, never a join or
// quit of any room). The listener set at the change hears it.
ChatroomContext::Update queue_report(EngineContext& engine, std::string room_id,
                                     ChatroomStatus status, asio::any_io_executor ex,
                                     ChatroomContext::Update then) {
  return [&engine, room_id = std::move(room_id), status = std::move(status), ex = std::move(ex),
          then = std::move(then)](ChatroomCacheInfo& entry) mutable {
    if (then) then(entry);
    const auto& slot = chatroom_status_slot(engine);
    if (!slot.is_set()) return;
    engine.chatroom_context().status_reports().post(
        ex, [permit = slot.permit(), room_id = std::move(room_id),
             status = std::move(status)]() mutable {
          if (*permit) (**permit)(std::move(room_id), std::move(status));
        });
  };
}

// Where reports run: the engine's runtime, else the caller's executor.
asio::awaitable<asio::any_io_executor> report_executor(const EngineContext& engine) {
  co_return engine.runtime().value_or(co_await asio::this_coro::executor);
}

void record_refused(EngineContext& engine, const std::string& room_id,
                    const ChatroomStatus& status) {
  // The host keeps the status it heard last, which is still the stored one.
  log_fields(engine, LogLevel::Warn, "P-set_chatroom_status-E", "room_id|refused_status",
             {room_id, status.name()});
}

}  // namespace

asio::awaitable<bool> EngineContext::set_chatroom_status(std::string room_id,
                                                         ChatroomStatus status) {
  log_fields(*this, LogLevel::Info, "P-set_chatroom_status-S", "room_id", {room_id});
  const bool accepted = co_await chatroom_context_->set_status(
      room_id, status, queue_report(*this, room_id, status, co_await report_executor(*this), {}));
  if (!accepted) record_refused(*this, room_id, status);
  co_return accepted;
}

asio::awaitable<ChatroomContext::StatusChange> set_chatroom_status_if(
    EngineContext& engine, std::string room_id, ChatroomStatus status, ChatroomContext::Room only,
    ChatroomContext::Update with) {
  using StatusChange = ChatroomContext::StatusChange;
  log_fields(engine, LogLevel::Info, "P-set_chatroom_status-S", "room_id", {room_id});
  const StatusChange change = co_await engine.chatroom_context().set_status(
      room_id, status, only,
      queue_report(engine, room_id, status, co_await report_executor(engine), std::move(with)));
  if (change == StatusChange::Refused) record_refused(engine, room_id, status);
  co_return change;
}

}  // namespace vlim
