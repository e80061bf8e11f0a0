// A wire message (PbMessage) as the engine's in-memory message: the content
// read through the engine's type table, the attributes read as every
// receiving path reads them.

#include <nlohmann/json.hpp>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_content.h"
#include "engine/src/vmsp/protobuf/message_bodies.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace {

// A post's flag bit for a name the engine does not know: stored.
constexpr std::int32_t kPostFlagSave = 0x10;

// The stored kinds are the ones a search can find.
bool is_stored_flag(MessageFlag flag) noexcept {
  return flag == MessageFlag::Save || flag == MessageFlag::Count;
}

// The content as the type table reads it, before the host is asked anything.
// `unregistered_flag` is the flag of a name the engine does not know; a text
// the constructor refuses is recorded under `refused_tag`.
MessageContent content_of_wire(const EngineContext& engine, const std::string& name,
                               const std::string& text, MessageFlag unregistered_flag,
                               std::string_view refused_tag) {
  auto supported = engine.message_context.get_support_message_type(name);
  if (!supported) {
    return UndefMessage::new_content(MessageType{name, unregistered_flag, false, false, false},
                                     text);
  }
  auto content =
      MessageContent::new_from_content_raw(supported->msg_type, text, supported->constructor);
  if (content) return std::move(*content);
  if (engine.logger) {
    engine.logger->debug(refused_tag,
                         logging::Logger::create_log_content("message_type|content",
                                                             {supported->msg_type.to_json(), text}),
                         0, logging::log_location());
  }
  return UndefMessage::new_content(std::move(supported->msg_type), text);
}

// The content of a wire record as the type table reads it. Any local path
// the sender put into the text is dropped: a path of another device means
// nothing here.
MessageContent received_content(const EngineContext& engine, const std::string& name,
                                const std::string& text, MessageFlag unregistered_flag,
                                std::string_view refused_tag) {
  MessageContent content = content_of_wire(engine, name, text, unregistered_flag, refused_tag);
  content.content().set_local_path({});
  return content;
}

// A stored host kind gets its searchable words from the host. Most hosts
// set no listener for them: the slot is only waited for when one is set.
bool wants_searchable_words(const EngineContext& engine, const MessageContent& content,
                            std::string_view name) {
  return is_stored_flag(content.msg_type().flag) &&
         engine.status_manager().message_searchable_words_callback_listener().is_set() &&
         !engine.message_context.is_inner_message(name);
}

// The host's searchable words for `content`, recorded under `words_tag`
// unless it is empty.
asio::awaitable<void> add_searchable_words(std::shared_ptr<EngineContext> engine,
                                           MessageContent& content, const std::string& name,
                                           const std::string& text, std::string_view words_tag) {
  auto words = co_await engine->status_manager().get_message_searchable_word(name, text);
  if (!words) co_return;
  if (!words_tag.empty() && !words->empty()) {
    log_fields(*engine, LogLevel::Debug, words_tag, "searchable word: {}", {*words});
  }
  content.set_searchable_words(*words);
}

}  // namespace

asio::awaitable<MessageContent> MessageContent::new_from_pb(std::shared_ptr<EngineContext> engine,
                                                            const pb::PbMessage& message) {
  const std::string& name = message.object_name();
  MessageContent content = received_content(
      *engine, name, message.content(),
      read_message_attributes(message, false).unregistered_content_flag, "P-new_content_from_pb-S");
  if (wants_searchable_words(*engine, content, name)) {
    co_await add_searchable_words(engine, content, name, message.content(), {});
  }
  co_return content;
}

asio::awaitable<MessageContent> MessageContent::new_from_post_message(
    std::shared_ptr<EngineContext> engine, const pb::PbPostMessageRequest& post) {
  const std::string& name = post.object_name();
  const MessageFlag unregistered =
      (post.msg_flag() & kPostFlagSave) != 0 ? MessageFlag::Save : MessageFlag::None;
  MessageContent content = received_content(*engine, name, post.msg_content(), unregistered,
                                            "P-new_content_from_post-S");
  if (wants_searchable_words(*engine, content, name)) {
    co_await add_searchable_words(engine, content, name, post.msg_content(), "P-post2msg-S");
  }
  co_return content;
}

asio::awaitable<MessageBox> MessageBox::from_pb(std::shared_ptr<EngineContext> engine,
                                                const pb::PbMessage& message,
                                                std::int64_t receive_time, bool history,
                                                const UserLogin* login) {
  MessageBox m;
  co_await read_pb(std::move(engine), message, receive_time, history, m, login);
  co_return m;
}

asio::awaitable<void> MessageBox::read_pb(std::shared_ptr<EngineContext> engine,
                                          const pb::PbMessage& message, std::int64_t receive_time,
                                          bool history, MessageBox& m, const UserLogin* login) {
  std::optional<std::string> own_user_id;
  if (read_message_attributes(message, history).sent_by_self) {
    own_user_id = login != nullptr ? std::optional<std::string>(login->user_id())
                                   : co_await engine->db_agent().get_user_id();
  }
  // As MessageContent::new_from_pb, without a task of its own when the host
  // is not asked.
  if (read_pb_fields(*engine, message, receive_time, history, own_user_id, m)) {
    co_await read_host_searchable_words(engine, message, m);
  }
}

asio::awaitable<void> MessageBox::read_host_searchable_words(std::shared_ptr<EngineContext> engine,
                                                             const pb::PbMessage& message,
                                                             MessageBox& m) {
  co_await add_searchable_words(std::move(engine), m.content, message.object_name(),
                                message.content(), {});
}

bool MessageBox::read_pb_fields(const EngineContext& engine, const pb::PbMessage& message,
                                std::int64_t receive_time, bool history,
                                const std::optional<std::string>& own_user_id, MessageBox& m) {
  const PbMessageAttributes attributes = read_message_attributes(message, history);
  const std::string& name = message.object_name();
  m.content = received_content(engine, name, message.content(),
                               attributes.unregistered_content_flag, "P-new_content_from_pb-S");
  const bool ask_host = wants_searchable_words(engine, m.content, name);
  m.object_name = message.object_name();
  m.conv_type = ConversationType::from_i32(message.conversation_type());
  if (is_target_named_conversation(m.conv_type)) {
    m.target_id = message.target_id();
  } else if (!history) {
    m.target_id = message.sender_id();
  }
  m.channel_id = message.channel_id();
  m.direction = attributes.sent_by_self ? MessageDirection::Send : MessageDirection::Receive;
  if (attributes.sent_by_self) {
    m.sender_id = own_user_id ? *own_user_id : message.sender_id();
  } else {
    m.sender_id = message.sender_id();
  }
  m.message_uid = message.msg_uid();
  m.message_cuid = message.msg_client_uid();
  m.sent_time = message.send_time();
  m.received_time = receive_time;
  m.sender_platform = message.sender_platform();
  m.sent_status = SentStatus::SENT;
  m.is_offline = false;
  switch (attributes.received) {
    case ReceivedState::Read: m.received_status.is_read = true; break;
    case ReceivedState::Retrieved: m.received_status.is_retrieved = true; break;
    case ReceivedState::Unread: break;
  }
  m.is_mark_unread_count =
      !history && !attributes.sent_by_self && m.content.msg_type().flag == MessageFlag::Count;
  if (attributes.mention_kind) {
    m.mention_count = 1;
    if (*attributes.mention_kind == 1) {
      m.mention_type = MentionedType::ALL;
    } else if (*attributes.mention_kind == 2) {
      m.mention_type = MentionedType::PART;
    }
  }
  m.is_notification_disabled = attributes.notification_disabled;
  m.is_ext_supported = attributes.expansion_supported;
  m.push_config = PushConfig::from(message);
  m.ext_content = ext_content_from_json(message.ext_content());
  return ask_host;
}

}  // namespace vlim
