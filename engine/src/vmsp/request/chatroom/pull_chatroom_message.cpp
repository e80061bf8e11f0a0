#include "engine/src/vmsp/request/chatroom/pull_chatroom_message.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "common/dev_log.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/chatroom/chatroom.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/protobuf/chatroom_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {

namespace {

constexpr std::string_view kChatroomPullTarget =
    "vlim::vmsp::request::chatroom::pull_chatroom_message";

bool is_stored_kind(const MessageBox& message) noexcept {
  const MessageFlag flag = message.content.msg_type().flag;
  return flag == MessageFlag::Save || flag == MessageFlag::Count;
}

// The answer's messages, in answer order, and those of them to store.
struct PulledBatch {
  std::vector<MessageBox> all;
  std::vector<MessageBox> storable;
};

asio::awaitable<PulledBatch> convert_batch(std::shared_ptr<EngineContext> engine,
                                           const UserLogin* login,
                                           const pb::PbPullMessageResponse& answer,
                                           std::int64_t receive_time) {
  const std::int64_t connect_time = engine->env().connect_time();
  PulledBatch batch;
  batch.all.reserve(static_cast<std::size_t>(answer.message_list_size()));
  for (const pb::PbMessage& wire : answer.message_list()) {
    MessageBox message = co_await MessageBox::from_pb(engine, wire, receive_time, false, login);
    message.is_offline = message.sent_time < connect_time;
    if (is_stored_kind(message)) batch.storable.push_back(message);
    batch.all.push_back(std::move(message));
  }
  co_return batch;
}

// Commands of every kind, stored or not, then the stored messages to the
// host: the answer's messages once they are safely stored.
asio::awaitable<void> hand_on(std::shared_ptr<EngineContext> engine,
                              const std::shared_ptr<UserLogin>& login, const std::string& room_id,
                              const std::vector<MessageBox>& all, std::vector<MessageBox> stored) {
  for (const MessageBox& message : all) {
    if (!message.content.msg_type().is_cmd_msg) continue;
    common::dev_log::debug(kChatroomPullTarget, "room {}: command {} to the command handling",
                           room_id, message.content.msg_type().object_name);
    if (auto handled = co_await MessageHandler::handle_receive_cmd_message(message, engine, login);
        !handled) {
      record_error(kChatroomPullTarget, handled.error());
    }
  }
  if (login && login->has_ended()) co_return;
  const std::int64_t connect_time = engine->env().connect_time();
  auto listener = co_await engine->status_manager().get_message_received_listener_lock();
  if (!*listener) co_return;
  const auto count = static_cast<std::int32_t>(stored.size());
  for (std::int32_t i = 0; i < count; ++i) {
    MessageBox& message = stored[static_cast<std::size_t>(i)];
    // A stored copy read back keeps no offline flag: it follows from the
    // send time as for the pulled ones.
    const bool offline = message.sent_time < connect_time;
    message.is_offline = offline;
    (**listener)(std::move(message),
                 ReceivedInfo{.left = count - 1 - i, .has_more = false, .is_offline = offline});
  }
}

constexpr auto kJoined = ChatroomContext::RoomIs::Joined;

// Pulls again at once when the server announced a message newer than what
// the room now holds (in the files of `login`); otherwise the announcement
// is settled. Each write holds only while the room is still joined.
asio::awaitable<void> catch_up(std::shared_ptr<EngineContext> engine,
                               const std::shared_ptr<UserLogin>& login, const std::string& room_id,
                               std::int64_t pull_time) {
  ChatroomContext& rooms = engine->chatroom_context();
  const std::int64_t announced = co_await rooms.get_ntf_time(room_id);
  if (announced <= 0) co_return;
  auto newest = co_await engine->db_agent().of(login).get_max_message_sent_time(
      ConversationType::Chatroom, room_id, "");
  // Without the newest stored time the announcement stays for a later answer.
  if (!newest || !*newest) co_return;
  const std::int64_t from = std::max(pull_time, **newest);
  if (announced > from) {
    if (co_await rooms.set_pull_time(room_id, from, kJoined)) {
      co_await chatroom::pull_joined_message(engine, login, room_id, from, 0);
    }
  } else {
    (void)co_await rooms.set_ntf_time(room_id, 0, kJoined);
  }
}

}  // namespace

PullChatroomMessageRequest::PullChatroomMessageRequest(std::string room_id, std::int64_t pull_time,
                                                       std::int32_t count)
    : room_id_(std::move(room_id)),
      pull_time_(pull_time),
      // Both fields are required and always set: the encoding cannot fail.
      body_(pb_encode(make_pull_chatroom_message_body(pull_time, count)).value_or(PbBytes{})) {}

asio::awaitable<void> PullChatroomMessageRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  if (!engine) co_return;
  ChatroomContext& rooms = engine->chatroom_context();
  // A room dropped meanwhile already reads as not pending: no entry for it.
  co_await rooms.clear_ack_pending(room_id_, "pull_chatroom_messages.deal_with_response");
  if (status != EngineError::Success) co_return;
  // A room left, dropped, or whose join failed, in the meantime drops the
  // answer. It may still go while the answer is stored and handed on: the
  // writes below hold only while it is joined.
  const ChatroomStatus room_status = co_await rooms.get_status(room_id_);
  if (room_status.kind() != ChatroomStatus::Kind::Joined) {
    common::dev_log::debug(kChatroomPullTarget, "room {} is not joined: its pull answer is dropped",
                           room_id_);
    co_return;
  }
  if (!body) co_return;
  auto answer = pb_decode<pb::PbPullMessageResponse>(std::span<const std::uint8_t>(*body));
  if (!answer) co_return;

  const std::int64_t receive_time = time >= 1 ? time : engine->env().current_timestamp();
  PulledBatch batch = co_await convert_batch(engine, login().get(), *answer, receive_time);

  // Nothing to store is a store that cannot fail.
  Result<std::vector<MessageBox>> stored = std::vector<MessageBox>{};
  if (!batch.storable.empty()) {
    stored = co_await engine->db_agent().of(login()).insert_messages(std::move(batch.storable),
                                                                     true, true);
  }
  // The pull is the login's that asked: once it has ended, nothing of the
  // answer is written or handed on, and nothing follows from it.
  if (!stored && stored.error() == EngineError::ConnectionClosed) co_return;
  if (stored) {
    co_await hand_on(engine, login(), room_id_, batch.all, std::move(*stored));
    // The pull time moves past the batch only while the login that stored
    // it lasts: a later login's pull brings the batch into its own files.
    if (of_ended_login()) co_return;
    const std::int64_t pull_time =
        chatroom_pull_time_after(*answer, pull_time_, co_await rooms.get_pull_time(room_id_));
    if (!co_await rooms.set_pull_time(room_id_, pull_time, kJoined)) {
      common::dev_log::debug(kChatroomPullTarget,
                             "room {} is no longer joined: the rest of its pull answer is dropped",
                             room_id_);
      co_return;
    }
    co_await catch_up(engine, login(), room_id_, pull_time);
  } else {
    // Neither stored nor reported: the pull time stays, so the delayed pull
    // asks for the batch again.
    record_error(kChatroomPullTarget, stored.error());
  }
  co_await chatroom::pull_message_delay(std::move(engine), login(), room_id_);
}

}  // namespace vlim
