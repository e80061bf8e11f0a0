// The account's own messages sent from another device (reposts), and the
// server's acknowledgement of those it pushes with the dup flag.

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/cmp/publish_handler.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/module/message/delete_local_messages.h"
#include "engine/src/module/message/pull_message_log.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/local_exist_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/package/publish_ack.h"
#include "engine/src/vmsp/protobuf/message_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim::publish_handler {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRecallMethod = "recall";

// A command goes to the command handling, anything else to the host's
// listener. The command's result is recorded as `done` + UID, or `failed` +
// the error's name + ", uid=" + UID.
asio::awaitable<void> pass_on(std::shared_ptr<EngineContext> engine,
                              const std::shared_ptr<UserLogin>& login, MessageBox message,
                              std::string_view done, std::string_view failed) {
  if (!message.content.msg_type().is_cmd_msg) {
    if (login->has_ended()) co_return;
    auto listener = co_await engine->status_manager().get_message_received_listener_lock();
    if (*listener) (**listener)(std::move(message), ReceivedInfo{0, false, false});
    co_return;
  }
  if (auto handled = co_await MessageHandler::handle_receive_cmd_message(message, engine, login);
      handled) {
    publish_handler_log(*engine, fmt::format("{}{}", done, message.message_uid));
  } else {
    publish_handler_log_e(
        *engine, fmt::format("{}{}, uid={}", failed, handled.error().name(), message.message_uid));
  }
}

// Whether a repost may be handled now: its conversation's type is known (or
// it is a recall), a chat room is joined, and the offline pull of this
// connection has brought what came before (an ultra group needs no pull).
asio::awaitable<bool> may_handle(EngineContext& engine, UserLogin& login,
                                 const VmspPublish& publish, ConversationType type, bool recall) {
  if (type == ConversationType::NotSupportedYet && !recall) {
    publish_handler_log(
        engine, fmt::format("handle_repost_msg: unsupported conv_type: {}", type.to_string()));
    co_return false;
  }
  if (type == ConversationType::Chatroom) {
    const ChatroomStatus status = co_await engine.chatroom_context().get_status(publish.target_id);
    if (status.kind() != ChatroomStatus::Kind::Joined) {
      publish_handler_log(engine, "handle_repost_msg: chatroom not joined");
      co_return false;
    }
  }
  if (!login.pull().offline_finished.load() && type != ConversationType::UltraGroup) {
    publish_handler_log(engine, "handle_repost_msg: first pull not done");
    co_return false;
  }
  co_return true;
}

// The repost as a sent message of the current user.
asio::awaitable<MessageBox> repost_message(std::shared_ptr<EngineContext> engine,
                                           const pb::PbPostMessageRequest& post,
                                           ConversationType type, std::string_view target_id,
                                           std::string user_id) {
  const RepostedMessage read = read_reposted_message(post, type, target_id);
  MessageBox message;
  message.content = co_await MessageContent::new_from_post_message(engine, post);
  message.conv_type = type;
  message.target_id = read.target_id;
  message.channel_id = read.channel_id;
  message.direction = MessageDirection::Send;
  message.sender_id = std::move(user_id);
  message.object_name = read.object_name;
  message.message_cuid = read.client_msg_id;
  message.ext_content = ext_content_from_json(read.expansion_json);
  const std::int64_t now = engine->env().current_timestamp();
  message.received_time = now;
  message.sent_time = now;
  message.received_status.is_read = true;
  message.is_notification_disabled = read.notification_disabled;
  message.is_ext_supported = read.expansion_supported;
  message.sent_status = SentStatus::SENT;
  co_return message;
}

// Stores `message` unless the user's own message of its conversation with
// its client uid is stored, and gives whether this repost stored it; none
// after a database error (recorded). Client uids are chosen by each sender's
// device: one of another conversation, or a received one, is another
// message. A client uid of 0 is none and matches nothing.
asio::awaitable<std::optional<bool>> store_repost(EngineContext& engine,
                                                  const std::shared_ptr<UserLogin>& login,
                                                  MessageBox& message) {
  DbOps db = engine.db_agent().of(login);
  auto stored = co_await db.get_sent_message_id_by_cuid(message.conv_type, message.target_id,
                                                        message.channel_id, message.message_cuid);
  if (!stored) {
    publish_handler_log_e(engine, fmt::format("handle_repost_msg: get message by cuid error: {}",
                                              stored.error().name()));
    co_return std::nullopt;
  }
  if (*stored) {
    message.message_id = **stored;
    co_return false;
  }
  const auto navi = co_await engine.env().get_navi_data();
  const bool open_mp = navi && navi->open_mp.value_or(false);
  auto conversation = Conversation::new_with_conv_identifier(message.conv_type, message.target_id,
                                                             message.channel_id);
  // The store moves a conversation's latest message only to a newer time.
  conversation.last_time = message.sent_time;
  auto id = co_await db.insert_message_and_conversation(message, std::move(conversation), open_mp);
  if (!id) {
    publish_handler_log_e(engine,
                          fmt::format("handle_repost_msg: save db error: {}", id.error().name()));
    co_return std::nullopt;
  }
  message.message_id = *id;
  co_return true;
}

}  // namespace

asio::awaitable<void> handle_repost_msg(std::shared_ptr<EngineContext> engine, VmspPublish publish,
                                        RepostCache reposts, std::shared_ptr<UserLogin> login) {
  EngineContext& e = *engine;
  const std::string& topic = publish.topic;
  publish_handler_log(e, fmt::format("handle_repost_msg: {}", topic));
  const auto method_end = topic.find("Msg");
  if (method_end == std::string::npos) {
    publish_handler_log(e, fmt::format("handle_repost_msg: unsupported method: {}", topic));
    co_return;
  }
  const std::string_view method = std::string_view(topic).substr(0, method_end);
  const bool recall = method == kRecallMethod;
  const ConversationType type = ConversationType::decode_post_method(method);
  if (!co_await may_handle(e, *login, publish, type, recall)) co_return;

  if (!publish.body || publish.body->empty()) {
    publish_handler_log_e(e, "handle_repost_msg got empty pb_data");
    co_return;
  }
  auto post = pb_decode<pb::PbPostMessageRequest>(*publish.body);
  if (!post) {
    publish_handler_log_e(
        e, fmt::format("handle_repost_msg parse pb error {}", post.error().to_string()));
    co_return;
  }
  // A sent message of the user the link logged in.
  MessageBox message =
      co_await repost_message(engine, *post, type, publish.target_id, login->user_id());

  bool not_duplicate = true;
  if (is_stored_kind(message)) {
    const auto stored = co_await store_repost(e, login, message);
    if (!stored) co_return;
    not_duplicate = *stored;
  }

  if (recall) {
    if (co_await MessageHandler::handle_receive_cmd_message(message, engine, login)) {
      publish_handler_log(e, "handle_repost_msg: handle_recall_message");
    } else {
      publish_handler_log_e(e, "handle_repost_msg: handle_recall_message error ");
    }
    co_return;
  }
  if (publish.header.dup && publish.message_id != 0) {
    publish_handler_log(e, fmt::format("handle_repost_msg: insert sync_msg_cache_map seq={},uid={}",
                                       publish.message_id, message.message_uid));
    reposts.insert(publish.message_id, {std::move(message), not_duplicate});
    co_return;
  }
  if (!not_duplicate) co_return;
  co_await pass_on(engine, login, std::move(message),
                   "handle_repost_msg: handle_receive_cmd_message,uid=",
                   "handle_repost_msg: handle_receive_cmd_message, err");
}

asio::awaitable<void> handle_repost_ack(std::shared_ptr<EngineContext> engine, RepostCache reposts,
                                        VmspPublishAck ack) {
  // Out of the table at once: nothing below runs under its lock.
  auto repost = reposts.take(ack.message_id);
  if (!repost) co_return;
  EngineContext& e = *engine;
  // The repost is the link's login's; once that has ended nothing of it is
  // written (the login's next pull brings the message with its final uid).
  const auto login = co_await push_login(e, reposts);
  if (!login) co_return;
  DbOps db = e.db_agent().of(login);
  MessageBox& message = repost->message;
  publish_handler_log(e, fmt::format("handle_repost_ack: seq={},uid={},obj_name={}", ack.message_id,
                                     ack.msg_uid, message.effective_object_name()));
  const bool ultra_group = message.conv_type == ConversationType::UltraGroup;
  if (!login->pull().offline_finished.load() && !ultra_group) co_return;

  if (ack.time <= 0 && message.message_id >= 1) {
    // No time: the server did not keep the message. Only a row this repost
    // stored is deleted; an earlier copy belongs to another delivery.
    if (!repost->not_duplicate) co_return;
    if (auto deleted =
            co_await message::delete_message_rows(engine, login, {.ids = {message.message_id}});
        !deleted) {
      publish_handler_log_e(e, fmt::format("handle_repost_ack: delete message error: {}, id={}",
                                           deleted.error().name(), message.message_id));
    }
    co_return;
  }

  message.message_uid = ack.msg_uid;
  if (ack.time > 0) message.sent_time = ack.time;
  if (message.message_id >= 1) {
    auto updated = co_await db.update_send_message_result(
        message.conv_type, message.target_id, message.channel_id, message.message_id, ack.time,
        message.message_uid, message.sent_status);
    if (!updated) {
      publish_handler_log_e(e,
                            fmt::format("handle_repost_ack: update send result error: {}, uid={}",
                                        updated.error().name(), message.message_uid));
    }
  }
  if (!ultra_group) {
    auto raised = co_await e.user_store().of(login).raise_pull_message_send_time(ack.time);
    if (!raised) {
      publish_handler_log_e(
          e, fmt::format("handle_repost_ack: update pull time error: {}", raised.error().name()));
    } else if (*raised) {
      message::update_pull_message_log(e, "send", ack.time);
    }
  }
  if (!repost->not_duplicate) co_return;
  co_await pass_on(engine, login, std::move(message),
                   "handle_repost_ack: handle_receive_cmd_message, uid=",
                   "handle_repost_ack: handle_receive_cmd_message, err");
}

}  // namespace vlim::publish_handler
