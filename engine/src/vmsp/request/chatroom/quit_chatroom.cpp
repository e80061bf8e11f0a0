#include "engine/src/vmsp/request/chatroom/quit_chatroom.h"

#include <boost/asio/this_coro.hpp>

#include "common/dev_log.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/chatroom/chatroom.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/protobuf/chatroom_bodies.h"
#include "engine/src/vmsp/request/answer_body.h"

namespace vlim {

namespace {

constexpr std::string_view kQuitTarget = "vlim::vmsp::request::chatroom::quit_chatroom";

}  // namespace

QuitChatroomRequest::QuitChatroomRequest(std::string room_id, Callback callback)
    : room_id_(std::move(room_id)), callback_(std::move(callback)) {}

std::vector<std::uint8_t> QuitChatroomRequest::get_pb_data() const {
  return pb_encode(make_quit_chatroom_body()).value_or(PbBytes{});
}

asio::awaitable<void> QuitChatroomRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>>) {
  auto callback = std::move(callback_);
  if (!engine) {
    if (callback) callback(std::unexpected(answer_error(status, engine).value()));
    co_return;
  }
  using RoomIs = ChatroomContext::RoomIs;
  using StatusChange = ChatroomContext::StatusChange;
  ChatroomContext& rooms = engine->chatroom_context();
  // A quit dropped from the room's queue was never sent: the room it belonged
  // to is gone.
  const bool sent = status != EngineError::RequestCanceled;
  const bool left = status == EngineError::Success;
  StatusChange change = StatusChange::Gone;
  {
    // The room's stay is cleared up before the caller hears, and before a
    // join's answer can store anything for the room again: a host that
    // enters the room again at once loses nothing of the new stay.
    auto clean_up = co_await rooms.quit_clean_up_lock().lock();
    if (sent) {
      // A change the room's state table refuses is recorded by the status
      // change; the rest does not depend on it. Only a quit still under way
      // changes the room: a room dropped meanwhile stays gone, and one
      // entered again is another stay, left alone. The session id goes in
      // the step that makes the room Left: a room that is no longer Leaving
      // may hold the session of a join begun since.
      ChatroomContext::Update forget_session;
      if (left) forget_session = [](ChatroomCacheInfo& room) { room.session_id.clear(); };
      change = co_await set_chatroom_status_if(
          *engine, room_id_, left ? ChatroomStatus::left() : ChatroomStatus::leave_failed(status),
          ChatroomContext::Room{RoomIs::Leaving, stay()}, std::move(forget_session));
      if (change == StatusChange::Gone) {
        common::dev_log::debug(kQuitTarget, "room {} is gone: its quit answer changes no room",
                               room_id_);
      }
    }
    co_await chatroom::quit_chatroom_clean_up(engine, login(), room_id_,
                                              change != StatusChange::Gone);
  }
  // The caller hears what the server did, also when the room's stay went
  // meanwhile: the user has left the room (or not) all the same.
  Result<void> outcome;
  if (!left) outcome = std::unexpected(sent ? record_error(kQuitTarget, status) : status);
  if (callback) callback(std::move(outcome));
  // The queue of a gone stay went with it; a quit that could not be written
  // leaves the queue for the room's next answer.
  if (change == StatusChange::Gone || status == EngineError::SocketSendTimeout) co_return;
  // A task of its own: this answer may be given while a replay of the queue
  // holds it (a replayed quit that meets no live link is answered as it is
  // handed over).
  spawn(engine->runtime().value_or(co_await asio::this_coro::executor),
        chatroom::execute_chatroom_request_cache(engine, room_id_), "chatroom request replay");
}

GetChatroomInfoRequest::GetChatroomInfoRequest(std::string room_id, std::int32_t count,
                                               bool ascending, Callback callback)
    : room_id_(std::move(room_id)),
      ascending_(ascending),
      // Both fields are always set: the encoding cannot fail.
      body_(pb_encode(make_get_chatroom_info_body(count, ascending)).value_or(PbBytes{})),
      callback_(std::move(callback)) {}

asio::awaitable<void> GetChatroomInfoRequest::deal_with_response(
    std::shared_ptr<EngineContext>, EngineError status, std::int64_t, std::vector<std::uint8_t>,
    std::optional<std::vector<std::uint8_t>> body) {
  auto callback = std::move(callback_);
  // A member entry without its user id or join time fails the whole page.
  auto answer = read_answer<pb::PbGetChatroomInfoResponse>(status, body);
  if (!answer) {
    const EngineError error = record_error(kQuitTarget, answer.error());
    if (callback) callback(std::unexpected(error));
    co_return;
  }
  if (callback) callback(read_chatroom_info(room_id_, *answer, ascending_));
}

}  // namespace vlim
