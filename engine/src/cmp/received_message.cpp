// One message the server delivers while the client is connected ("s_msg").

#include <utility>

#include <fmt/format.h>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/cmp/publish_handler.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/message/pull_message_log.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "engine/src/vmsp/request/message/pull_message.h"

namespace vlim::publish_handler {

namespace asio = boost::asio;

namespace {

// The message advances the pull cursor.
constexpr std::int64_t kAttrMovesCursor = 0x1;

bool is_own(const MessageBox& message) {
  return message.direction == MessageDirection::Send;
}

// Moves the user's cursor of the message's direction to its send time (or
// to just below a message still waiting for a pull). A cursor that cannot
// be read or written is left to the next pull, which brings the message
// again.
asio::awaitable<void> move_pull_cursor(EngineContext& engine,
                                       const std::shared_ptr<UserLogin>& login,
                                       const MessageBox& message) {
  const bool own = is_own(message);
  UserStore::Of store = engine.user_store().of(login);
  std::int64_t moved_to = 0;
  auto moved = own ? co_await store.raise_pull_message_send_time(message.sent_time, &moved_to)
                   : co_await store.raise_pull_message_recv_time(message.sent_time, &moved_to);
  if (!moved) {
    publish_handler_log_e(
        engine, fmt::format("handle_s_msg update pull time error: {}", moved.error().name()));
    co_return;
  }
  if (*moved) message::update_pull_message_log(engine, own ? "send" : "recv", moved_to);
}

// The push was acknowledged, so the server will not deliver it again: a
// pull has to bring it, and no cursor may pass it before one has.
asio::awaitable<void> hold_for_pull(std::shared_ptr<EngineContext> engine,
                                    const std::shared_ptr<UserLogin>& login,
                                    const MessageBox& message) {
  co_await pull_message::hold_for_pull(std::move(engine), login, is_own(message),
                                       message.sent_time);
}

// A message was stored: writes work (again), and messages held for want of
// them are pulled now. Before the offline pull has finished, that pull
// brings them.
asio::awaitable<void> pull_held_messages(std::shared_ptr<EngineContext> engine,
                                         const std::shared_ptr<UserLogin>& login) {
  if (!login->pull().offline_finished.load()) co_return;
  if (!co_await engine->user_store().of(login).has_held_pull_message_times()) co_return;
  publish_handler_log(*engine, "handle_s_msg pull messages that could not be stored");
  co_await pull_message::pull_message(std::move(engine), login, false);
}

}  // namespace

bool is_stored_kind(const MessageBox& message) {
  const MessageFlag flag = message.content.msg_type().flag;
  return flag == MessageFlag::Save || flag == MessageFlag::Count;
}

asio::awaitable<void> handle_s_msg(std::shared_ptr<EngineContext> engine, VmspPublish publish,
                                   std::shared_ptr<UserLogin> login) {
  if (!publish.body || publish.body->empty()) co_return;
  auto wire = pb_decode<pb::PbMessage>(*publish.body);
  if (!wire) {
    publish_handler_log_e(*engine,
                          fmt::format("handle_s_msg parse pb error {}", wire.error().to_string()));
    co_return;
  }
  publish_handler_log(*engine, fmt::format("handle_s_msg to pb success, uid={} ", wire->msg_uid()));
  const std::int64_t now = engine->env().current_timestamp();
  MessageBox message = co_await MessageBox::from_pb(engine, *wire, now, false, login.get());
  Conversation conversation = Conversation::from_pb(*wire, message.content.msg_type());
  // The store moves a conversation's latest message only to a newer time, as
  // for pulled messages.
  conversation.last_time = wire->send_time();
  publish_handler_log(*engine, fmt::format("handle_s_msg to msgbox success, obj_name={}, uid={} ",
                                           message.effective_object_name(), message.message_uid));

  const bool in_timeline = (wire->attr_status() & kAttrMovesCursor) != 0;
  const bool stored_kind = is_stored_kind(message);
  UserStore& store = engine->user_store();
  const UserStore::PullCursor cursor = UserStore::cursor_of(message);
  const std::uint64_t number = login->number();
  // A pull whose place is held below the message would bring it again: room
  // to keep its uid is taken before it is stored, and when none is left it
  // waits for that pull, neither stored nor handed on now.
  const bool keeps_uid = in_timeline && !message.message_uid.empty();
  // Only the file of the login the push came in keeps the uid (the user may
  // log out while the push is handled, and another login begin). The room
  // takes no lock: nearly every push keeps nothing.
  auto room = keeps_uid ? store.reserve_handled_push() : UserStore::HandledPushRoom{};
  if (keeps_uid && !room) {
    switch (co_await store.no_room_for_handled_push(number, cursor, message.sent_time)) {
      case UserStore::NoRoom::Handle: break;
      case UserStore::NoRoom::LeaveToPullAndTell:
        publish_handler_log_e(*engine,
                              fmt::format("handle_s_msg left to the pull: too many handled "
                                          "messages above its place, uid={} ",
                                          message.message_uid));
        [[fallthrough]];
      case UserStore::NoRoom::LeaveToPull: co_await hold_for_pull(engine, login, message); co_return;
    }
  }
  if (stored_kind) {
    const auto navi = co_await engine->env().get_navi_data();
    const bool open_mp = navi && navi->open_mp.value_or(false);
    auto stored = co_await engine->db_agent().of(login).store_received_message(
        message, std::move(conversation), open_mp);
    if (!stored && stored.error() == EngineError::ConnectionClosed) {
      // The login ended meanwhile: nothing of it is written any more, and
      // its next pull brings the message (its cursor did not pass it).
      publish_handler_log(*engine, fmt::format("handle_s_msg pushed after its login ended, uid={} ",
                                               message.message_uid));
      co_return;
    }
    if (!stored) {
      // A failure that may pass: neither reported nor counted in the
      // cursor, a pull brings it.
      publish_handler_log_e(*engine, fmt::format("handle_s_msg save db error: {}, uid={} ",
                                                 stored.error().name(), message.message_uid));
      if (in_timeline) co_await hold_for_pull(engine, login, message);
      co_return;
    }
    if (stored->refused) {
      // No pull would ever store it: it is lost, and the cursor passes it.
      publish_handler_log_e(*engine, fmt::format("handle_s_msg message lost: {}, uid={} ",
                                                 *stored->refused, message.message_uid));
      if (in_timeline && login->pull().offline_finished.load()) {
        co_await move_pull_cursor(*engine, login, message);
      }
      co_return;
    }
    message.message_id = stored->id;
    publish_handler_log(
        *engine,
        fmt::format("handle_s_msg save db success , obj_name={}, msg_id={}, uid={} ",
                    message.effective_object_name(), message.message_id, message.message_uid));
  }

  // Before the offline pull of this link has finished, the pull itself
  // moves the cursor over these messages. The uid is kept before the
  // message is handed on, so that a page coming meanwhile does not handle
  // it too.
  const bool move_cursor = in_timeline && login->pull().offline_finished.load();
  bool kept = false;
  if (room || move_cursor) {
    auto passed = co_await store.pass_push(number, std::move(room), cursor, message.sent_time,
                                           message.message_uid, move_cursor);
    kept = passed.kept;
    if (!passed.moved) {
      publish_handler_log_e(*engine, fmt::format("handle_s_msg update pull time error: {}",
                                                 passed.moved.error().name()));
    } else if (*passed.moved) {
      message::update_pull_message_log(*engine, is_own(message) ? "send" : "recv", passed.moved_to);
    }
  }
  if (stored_kind) co_await pull_held_messages(engine, login);

  const bool command = message.content.msg_type().is_cmd_msg;
  if (!command && stored_kind) {
    co_await engine->typing_manager()->handle_receive_other_message(message);
  }

  if (command) {
    if (auto handled = co_await MessageHandler::handle_receive_cmd_message(message, engine, login);
        handled) {
      publish_handler_log(
          *engine, fmt::format("handle_s_msg handle_receive_cmd_message, obj_name={}, uid={} ",
                               message.effective_object_name(), message.message_uid));
    } else {
      publish_handler_log_e(
          *engine,
          fmt::format("handle_s_msg handle_receive_cmd_message, err={}, obj_name={}, uid={} ",
                      handled.error().name(), message.effective_object_name(),
                      message.message_uid));
      // Only a command that took effect is kept as handled: the page that
      // brings it again handles it.
      if (kept) co_await store.give_back_handled_push(number, cursor, message.message_uid);
    }
    co_return;
  }
  // Stored in the login's files; a host that logged out since hears of it
  // in that user's next session, from the store.
  if (login->has_ended()) co_return;
  auto listener = co_await engine->status_manager().get_message_received_listener_lock();
  if (*listener) (**listener)(std::move(message), ReceivedInfo{0, false, false});
}

}  // namespace vlim::publish_handler
