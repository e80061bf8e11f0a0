#include "engine/src/vmsp/request/chatroom/join_chatroom.h"

#include <algorithm>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "common/dev_log.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/chatroom/chatroom.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/protobuf/chatroom_bodies.h"
#include "engine/src/vmsp/request/answer_body.h"

namespace vlim {

namespace {

constexpr std::string_view kJoinTarget = "vlim::vmsp::request::chatroom::join_chatroom";
using RoomIs = ChatroomContext::RoomIs;

// The count as the pull request carries it; the host's join allows at most 50.
std::int32_t pull_count_of(std::uint64_t count) noexcept {
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// Where the first pull of a rejoin may start: after the newest stored
// message of the room; 0 when there is none or it cannot be read.
asio::awaitable<std::int64_t> newest_stored_time(EngineContext& engine,
                                                 std::shared_ptr<UserLogin> login,
                                                 const std::string& room_id) {
  auto newest = co_await engine.db_agent()
                    .of(std::move(login))
                    .get_max_message_sent_time(ConversationType::Chatroom, room_id, "");
  co_return newest&&* newest ? **newest : 0;
}

asio::awaitable<asio::any_io_executor> task_executor(const EngineContext& engine) {
  co_return engine.runtime().value_or(co_await asio::this_coro::executor);
}

}  // namespace

JoinChatroomRequest::JoinChatroomRequest(std::string room_id, std::uint64_t msg_pull_count,
                                         bool is_rejoin, bool is_exist, Callback callback)
    : room_id_(std::move(room_id)),
      msg_pull_count_(msg_pull_count),
      is_rejoin_(is_rejoin),
      is_exist_(is_exist),
      callback_(std::move(callback)) {}

std::string_view JoinChatroomRequest::get_method() const {
  return join_chatroom_topic(is_exist_);
}

std::vector<std::uint8_t> JoinChatroomRequest::get_pb_data() const {
  // The one required field is always set: the encoding cannot fail.
  return pb_encode(make_join_chatroom_body()).value_or(PbBytes{});
}

asio::awaitable<JoinChatroomRequest::Applied> JoinChatroomRequest::apply_answer(
    const std::shared_ptr<EngineContext>& engine, EngineError status,
    const std::optional<std::vector<std::uint8_t>>& body) {
  ChatroomContext& rooms = engine->chatroom_context();
  // A quit's clean-up under way ends first: what this join stores for the
  // room is not removed by a quit answered before it.
  { auto passed = co_await rooms.quit_clean_up_lock().lock(); }
  // Each write applies only to the room's stay the join was sent in: a room
  // dropped meanwhile gets no entry back, and one dropped and entered again
  // is left to its own join. Its caller still hears the server's answer.
  const ChatroomContext::Room kPresent{RoomIs::Present, stay()};
  // Kept whatever the answer: the rejoin after a reconnect sends them again.
  const auto pull_count = static_cast<std::int64_t>(
      std::min<std::uint64_t>(msg_pull_count_, std::numeric_limits<std::int64_t>::max()));
  const bool present = co_await rooms.set_msg_pull_count(room_id_, pull_count, kPresent) &&
                       co_await rooms.set_is_exist(room_id_, is_exist_, kPresent);

  auto answer = read_answer<pb::PbJoinChatroomResponse>(status, body);
  if (!answer)
    co_return Applied{std::unexpected(record_error(kJoinTarget, answer.error())), !present};
  if (!present) co_return Applied{read_join_answer(*answer, "", false).joined, true};

  // The room's pull time cannot move meanwhile: pulls of a room that is not
  // Joined leave it alone, and this room is Joining until the result.
  const std::int64_t pull_time = co_await rooms.get_pull_time(room_id_);
  JoinAnswerPlan plan =
      read_join_answer(*answer, co_await rooms.get_session_id(room_id_), pull_time != 0);
  // Whether the room is still Joining is the status change's test; a refused
  // one is recorded there, as before.
  if (!co_await rooms.set_session_id(room_id_, plan.session_id, kPresent)) {
    co_return Applied{std::move(plan.joined), true};
  }
  // A new session: what the room held belongs to the one before.
  if (plan.clear_room_data) co_await chatroom::clear_message_and_kv(engine, login(), room_id_);

  const std::int64_t start =
      is_rejoin_ ? co_await newest_stored_time(*engine, login(), room_id_) : 0;
  if (!co_await rooms.clear_ack_pending(room_id_, "join_chatroom.deal_with_response", kPresent) ||
      (plan.pull_time && !co_await rooms.set_pull_time(room_id_, *plan.pull_time, kPresent))) {
    co_return Applied{std::move(plan.joined), true};
  }

  const std::int64_t pull_from = std::max(start, pull_time);
  if (pull_from > 0 || msg_pull_count_ != 0) {
    // Its own task: the join's result does not wait for the pull.
    spawn(co_await task_executor(*engine),
          chatroom::pull_present_message(engine, login(), room_id_, pull_from,
                                         pull_count_of(msg_pull_count_)),
          "chatroom first pull");
  }
  co_return Applied{std::move(plan.joined), false};
}

asio::awaitable<void> JoinChatroomRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  auto callback = std::move(callback_);
  // A join dropped from the room's queue was never sent: the room it
  // belonged to is gone, and only the caller hears of it.
  if (!engine || status == EngineError::RequestCanceled) {
    if (callback) callback(std::unexpected(answer_error(status, engine).value()));
    co_return;
  }
  Applied applied = co_await apply_answer(engine, status, body);
  co_await join_chatroom_result_handler(std::move(callback), std::move(applied.result),
                                        std::move(engine), login(), room_id_, stay(),
                                        applied.stay_gone);
}

asio::awaitable<void> join_chatroom_result_handler(
    JoinChatroomRequest::Callback callback, Result<ChatroomJoinedInfo> result,
    std::shared_ptr<EngineContext> engine, std::shared_ptr<UserLogin> login, std::string room_id,
    std::optional<std::uint64_t> stay, bool stay_gone) {
  // A refused change is recorded by the status change; the caller and the
  // queue are still served. Only a join still under way changes the room: a
  // room dropped meanwhile stays gone, and one entered again is left to its
  // own join. The caller hears the server's answer either way. The queue of
  // a gone stay went with it; one the room has now belongs to its new stay,
  // whose own join replays it.
  using StatusChange = ChatroomContext::StatusChange;
  const StatusChange change = stay_gone ? StatusChange::Gone
                                        : co_await set_chatroom_status_if(
                                              *engine, room_id,
                                              result ? ChatroomStatus::joined(*result)
                                                     : ChatroomStatus::join_failed(result.error()),
                                              ChatroomContext::Room{RoomIs::Joining, stay});
  if (change == StatusChange::Gone) {
    common::dev_log::debug(kJoinTarget, "room {} is gone: its join answer changes no room",
                           room_id);
  } else if (!result && (result.error() == EngineError::ChatroomKicked ||
                         result.error() == EngineError::ChatroomNotExist)) {
    co_await engine->chatroom_context().remove(room_id);
  }
  // The room's key/values are synchronised once it is Joined, not before:
  // the answer of that synchronisation applies only to a joined room, and
  // the server may answer before this handler gets here.
  if (change == StatusChange::Applied && result) {
    if (const auto navi = co_await engine->env().get_navi_data();
        navi && navi->chatroom_kv_storage.value_or(false)) {
      co_await chatroom::sync_kv(engine, std::move(login), room_id, 0, true);
    }
  }
  const bool replay =
      change != StatusChange::Gone && (result || result.error() != EngineError::SocketSendTimeout);
  if (callback) callback(std::move(result));
  if (!replay) co_return;
  // A task of its own: a replayed query that meets no live link is answered
  // while it is handed over, under the queue's lock, and that answer replays
  // the queue again.
  spawn(co_await task_executor(*engine),
        chatroom::execute_chatroom_request_cache(engine, std::move(room_id)),
        "chatroom request replay");
}

}  // namespace vlim
