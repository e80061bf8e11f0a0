// Chat-room notices and commands among the pushes: a joined room's new
// messages, its key/value changes and its end.

#include <fmt/format.h>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/cmp/publish_handler.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/module/chatroom/chatroom.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/protobuf/message_bodies.h"

namespace vlim::publish_handler {

namespace asio = boost::asio;

namespace {

asio::awaitable<bool> is_joined(EngineContext& engine, const std::string& room_id) {
  const ChatroomStatus status = co_await engine.chatroom_context().get_status(room_id);
  co_return status.kind() == ChatroomStatus::Kind::Joined;
}

}  // namespace

asio::awaitable<void> handle_room_notice(std::shared_ptr<EngineContext> engine,
                                         const pb::PbRequestNotifyPullMessage& notice,
                                         std::shared_ptr<UserLogin> login) {
  const std::string& room_id = notice.room_id();
  if (room_id.empty()) co_return;
  if (!co_await is_joined(*engine, room_id)) co_return;
  ChatroomContext& rooms = engine->chatroom_context();
  // A newest stored message that cannot be read counts as none: the pull
  // then starts from the room's pull time or the notice.
  const auto newest = co_await engine->db_agent().of(login).get_max_message_sent_time(
      ConversationType::Chatroom, room_id, "");
  const std::int64_t local_time = newest ? newest->value_or(0) : 0;
  const std::int64_t pull_time = co_await rooms.get_pull_time(room_id);
  const bool ack_pending = co_await rooms.get_ack_pending(room_id);
  log_fields(*engine, LogLevel::Info, kNoticeTag,
             "room_id|ntf_time|local_time|pull_time|is_ack_pending",
             {room_id, notice.ntf_time(), local_time, pull_time, ack_pending});
  const RoomNoticeDecision decision =
      room_notice_action(notice, pull_time, local_time, ack_pending);
  switch (decision.action) {
    case RoomNoticeAction::Ignore: break;
    case RoomNoticeAction::Pull:
      co_await chatroom::pull_message(engine, std::move(login), room_id, decision.pull_time, 0);
      break;
    case RoomNoticeAction::RecordPending:
      // The answer of the pull under way pulls again up to this time.
      co_await rooms.set_ntf_time(room_id, notice.ntf_time());
      break;
  }
}

asio::awaitable<void> handle_room_kv_changed(std::shared_ptr<EngineContext> engine,
                                             const pb::PbRequestNotifyPullMessage& command,
                                             std::shared_ptr<UserLogin> login) {
  const std::string& room_id = command.room_id();
  if (!co_await is_joined(*engine, room_id)) co_return;
  // A version that cannot be read counts as none: the room is synchronised
  // from the start rather than left behind.
  const auto stored = co_await engine->db_agent().of(login).chatroom_get_kv_version_by_id(room_id);
  const std::int64_t version = stored.value_or(0);
  if (version >= command.ntf_time()) co_return;
  co_await chatroom::sync_kv(engine, std::move(login), room_id, version, false);
}

asio::awaitable<void> handle_room_destroyed(std::shared_ptr<EngineContext> engine,
                                            const pb::PbRequestNotifyPullMessage& command,
                                            std::shared_ptr<UserLogin> login) {
  const std::string& room_id = command.room_id();
  const auto kind = static_cast<std::uint8_t>(chatroom_destroy_kind(command));
  if (!co_await is_joined(*engine, room_id)) co_return;
  co_await engine->set_chatroom_status(room_id, ChatroomStatus::destroy(kind));
  co_await chatroom::clear_message_and_kv(engine, std::move(login), room_id);
  co_await chatroom::cancel_pull_message_delay(engine, room_id);
  co_await chatroom::cancel_sync_kv_delay(engine, room_id);
  // The room's queued requests would never go out: each is answered
  // RequestCanceled as its entry goes.
  co_await engine->chatroom_context().clear_room(engine, room_id);
}

}  // namespace vlim::publish_handler
