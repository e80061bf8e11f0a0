#include "engine/src/vmsp/request/message/post_message.h"

#include <string>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/message/message_log.h"
#include "engine/src/module/message/pull_message_log.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/protobuf/message_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {
namespace {

constexpr std::string_view kPostTarget = "vlim::vmsp::request::message::post_message";

bool is_stored_flag(MessageFlag flag) noexcept {
  return flag == MessageFlag::Save || flag == MessageFlag::Count;
}

PostMessageInput post_input(const MessageBox& message, std::string content,
                            const std::optional<SendMessageOption>& option) {
  const MessageType& type = message.content.msg_type();
  const BaseInfo* base = message.content.content().get_base_info();
  PostMessageInput in;
  in.conversation_type = message.conv_type;
  in.target_id = message.target_id;
  in.channel_id = message.channel_id;
  in.own_object_name = message.object_name;
  in.content_object_name = type.object_name;
  in.content_flag = type.flag;
  in.content_has_mention = base != nullptr && base->mentioned_info.has_value();
  in.content_is_command = type.is_cmd_msg;
  in.content_has_delete_mark = type.is_delete_msg;
  in.msg_content = std::move(content);
  if (message.push_config) in.push_config = push_config_fields(*message.push_config);
  if (option) {
    in.send_options = SendOptionFields{option->user_id_vec, option->voip_flag, option->option_flag};
  }
  in.server_uid = message.message_uid;
  in.send_time = message.sent_time;
  in.client_msg_id = message.message_cuid;
  in.notification_disabled = message.is_notification_disabled;
  in.expansion_supported = message.is_ext_supported;
  // An expansion that cannot be written as JSON is not sent: an empty text
  // would erase the stored one on the server's side.
  in.expansion_json = message.get_ext_content_json().value_or(std::string());
  return in;
}

std::string uid_text(const std::vector<std::uint8_t>& data) {
  return std::string(data.begin(), data.end());
}

// Moves "pull_message.send_time" forward to `time`, in one step of the
// store: acknowledgements and pull pages move it at the same time. A time
// that cannot be read or written is recorded and skipped: the server has the
// message, so the send itself still succeeds. A failed write is the file's
// to tell, once for a stretch of them.
asio::awaitable<void> advance_pull_send_time(const EngineContext& engine,
                                             const std::shared_ptr<UserLogin>& login,
                                             std::int64_t time) {
  auto raised = co_await engine.user_store().of(login).raise_pull_message_send_time(time);
  if (!raised) {
    // A login that ended meanwhile moves no cursor: its next pull asks from
    // below this send, which the store then finds stored.
    if (raised.error() != EngineError::KvStoreIOError &&
        raised.error() != EngineError::ConnectionClosed) {
      record_error(kPostTarget, raised.error());
    }
    co_return;
  }
  if (*raised) message::update_pull_message_log(engine, "send", time);
}

}  // namespace

PushConfigFields push_config_fields(const PushConfig& config) {
  PushConfigFields out;
  out.push_title = config.push_title.value();
  out.push_content = config.push_content.value();
  out.push_data = config.push_data.value();
  out.template_id = config.template_id.value();
  if (const AndroidConfig* android = config.android_config.get())
    out.android_notification_id = android->notification_id;
  if (auto platform = config.to_string()) out.platform_config = std::move(*platform);
  out.disable_push_title = config.disable_push_title;
  out.force_show_detail_content = config.force_show_detail_content;
  return out;
}

PostMessageRequest::PostMessageRequest(MessageBox message, std::string content,
                                       const std::optional<SendMessageOption>& option,
                                       std::shared_ptr<UserLogin> login, Callback callback,
                                       Settled settled)
    : Request(std::move(login)),
      flag_(message.content.msg_type().flag),
      topic_(message.conv_type.get_send_method(message.content.msg_type().flag)),
      callback_(std::move(callback)),
      settled_(std::move(settled)) {
  PostBody post = make_post_message_body(post_input(message, std::move(content), option));
  body_ = std::make_unique<pb::PbPostMessageRequest>(std::move(post.body));
  target_id_ = std::move(post.target_id);
  message_ = std::make_unique<MessageBox>(std::move(message));
}

PostMessageRequest::~PostMessageRequest() = default;

std::uint8_t PostMessageRequest::get_qos() const {
  return post_qos(topic_);
}

std::vector<std::uint8_t> PostMessageRequest::get_pb_data() const {
  // Flag, object name and content are always set: encoding cannot fail.
  return pb_encode(*body_).value_or(PbBytes{});
}

asio::awaitable<void> PostMessageRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
    std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>>) {
  auto callback = std::move(callback_);
  auto settled = std::move(settled_);
  MessageBox message = std::move(*message_);
  const std::string uid = uid_text(data);
  const bool stored = is_stored_flag(message.content.msg_type().flag);
  if (!engine || status == EngineError::EngineDropped) {
    // The engine is ending: nothing is recorded or written any more (a row
    // left SENDING becomes FAILED when the database is next opened).
    co_await callback(EngineError::EngineDropped, std::move(message));
    co_return;
  }
  message::sending_message_log(*engine,
                               "PostMessageRequest::deal_with_response, code: " +
                                   std::string(status.name()) + ", msg_uid: " + uid,
                               message);
  if (flag_ == MessageFlag::Status) {
    co_await callback(EngineError::Success, std::move(message));
    co_return;
  }
  if (status != EngineError::Success && status != EngineError::MessageReplacedSensitiveWord) {
    // The send's completion writes its failed mark, to its own row only,
    // and tells the caller what the row then holds.
    message::sending_message_log(*engine, "PostMessageRequest::deal_with_response send fail",
                                 message);
    co_await callback(status, std::move(message));
    co_return;
  }
  message.sent_status = SentStatus::SENT;
  message.sent_time = time;
  message.message_uid = uid;
  // A send without a row has succeeded once its acknowledgement is here,
  // or, for a command with a local change, once that change is written.
  const bool has_row = stored && message.message_id >= 1;
  const bool changes_store = MessageHandler::send_cmd_ack_changes_store(message);
  if (has_row) {
    // The send has succeeded once its row is SENT, or once the write that
    // failed is kept to be written again: the agent settles it on the
    // thread that ran the write, so an engine that ends before the callback
    // below still reports it as the success it was.
    SendAck ack{.conv_type = message.conv_type.to_i32(),
                .target_id = message.target_id,
                .channel_id = message.channel_id,
                .message_id = message.message_id,
                .send_time = time,
                .msg_uid = uid};
    (void)co_await engine->db_agent().store_send_ack(engine, login(), std::move(ack),
                                                     [&settled, &message]() {
                                                       if (settled) settled(message);
                                                     });
  } else if (settled && !changes_store) {
    settled(message);
  }
  // The user's key/value file and its messages are the login's only while
  // it lasts: after its logout they are closed, or another login's.
  const std::shared_ptr<UserLogin>& asked_in = login();
  if (changes_store) {
    // A command's local change (an expansion's) is written to its login's
    // store before its caller hears 0; once that login has ended, or when
    // the write fails, the caller hears why, though the server holds the
    // command. Its time is not held for a pull: the send cursor is the one
    // of all the user's own messages, which the next acknowledgement or
    // pull page moves past it anyway, and held below it every later pull
    // would bring everything sent since again. The caller applies it again.
    if (auto handled =
            co_await MessageHandler::handle_send_cmd_message_ack(engine, message, asked_in);
        !handled) {
      message::sending_message_log(
          *engine, "PostMessageRequest::deal_with_response handle_send_cmd_message_ack error ",
          message);
      co_await callback(handled.error(), std::move(message));
      co_return;
    }
    if (!has_row && settled) settled(message);
  }
  const bool login_lasts = asked_in && !asked_in->has_ended();
  if (login_lasts && asked_in->pull().offline_finished.load() &&
      message.conv_type != ConversationType::UltraGroup) {
    co_await advance_pull_send_time(*engine, asked_in, time);
  }
  message::sending_message_log(*engine, "PostMessageRequest::deal_with_response send done",
                               message);
  co_await callback(EngineError::Success, std::move(message));
}

}  // namespace vlim
