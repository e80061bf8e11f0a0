// Messages and conversation records rebuilt from stored rows.

#include <nlohmann/json.hpp>

#include "engine/src/destruct/destruct_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "logger/src/log/logger.h"

namespace vlim {

// Always returns some content. A type the engine does not know, or a text that cannot be turned
// into its type, becomes an UndefMessage that keeps the stored text, so one bad row does not make
// reading a whole page fail.
MessageContent MessageContent::new_from_db(const EngineContext& engine, const TableMessage& row) {
  // The conditional yields a temporary string, whose lifetime the const reference extends to the
  // end of the function. A NULL column is handled like an empty string.
  const std::string& name = row.object_name ? *row.object_name : std::string();
  const std::string& text = row.content ? *row.content : std::string();
  auto supported = engine.message_context.get_support_message_type(name);
  if (!supported) {
    // The stored name is kept in the type, so the content still tells what the row was saved as.
    return UndefMessage::new_content(MessageType{name, MessageFlag::Save, false, false, false},
                                     text);
  }
  auto content = new_from_content_raw(supported->msg_type, text, supported->constructor);
  if (content) return std::move(*content);
  if (engine.logger) {
    // Keeps a NULL column apart from an empty text in the log, a difference that `text` has
    // already lost.
    const nlohmann::json stored = row.content ? nlohmann::json(text) : nlohmann::json(nullptr);
    engine.logger->debug("P-new_content_from_db-S",
                         logging::Logger::create_log_content(
                             "message_type|content", {supported->msg_type.to_json(), stored}),
                         0, logging::log_location());
  }
  // The type is moved out here, so this has to stay after the log entry, which still reads it.
  return UndefMessage::new_content(std::move(supported->msg_type), text);
}

MessageBox MessageBox::from_db(const EngineContext& engine, const TableMessage& row) {
  MessageBox m;
  m.content = MessageContent::new_from_db(engine, row);
  // One column serves both receipt formats: the two parsers below get the same text. The view
  // points into `row`, which outlives the calls, and NULL is passed on as no value.
  const std::optional<std::string_view> receipt =
      row.read_receipt_info ? std::optional<std::string_view>(*row.read_receipt_info)
                            : std::nullopt;
  m.read_receipt_info = ReadReceiptInfo::from_option_string(receipt);
  m.read_receipt_info_v2 = ReadReceiptInfoV2::from_option_string(receipt);
  m.conv_type = ConversationType::from_i32(row.conv_type);
  m.target_id = row.target_id;
  m.channel_id = row.channel_id.value_or(std::string());
  m.message_id = row.id;
  m.direction = row.is_direction_received ? MessageDirection::Receive : MessageDirection::Send;
  m.sender_id = row.sender_id.value_or(std::string());
  m.received_status = ReceivedStatus::from_bits(static_cast<std::uint16_t>(row.read_status));
  m.sent_status = sent_status_from_i16(row.send_status);
  m.received_time = row.receive_time;
  m.sent_time = row.send_time;
  m.read_time = row.delete_time;
  m.object_name = row.object_name.value_or(std::string());
  m.message_uid = row.msg_uid.value_or(std::string());
  m.message_cuid = row.msg_cuid;
  m.extra = row.extra.value_or(std::string());
  m.is_notification_disabled = row.mute > 0;
  m.is_ext_supported = row.ext_support != 0;
  m.ext_content = ext_content_from_json(row.ext_msg.value_or(std::string()));
  // The column stores the opposite meaning, so the flag is inverted: a row with
  // not_mark_unread_count set gives false here.
  m.is_mark_unread_count = !row.not_mark_unread_count;
  m.mention_count = row.is_mention ? 1 : 0;
  // Other values leave mention_type as a new MessageBox has it.
  if (row.mention_type == 1) {
    m.mention_type = MentionedType::ALL;
  } else if (row.mention_type == 2) {
    m.mention_type = MentionedType::PART;
  }
  // Comes last because it receives the message with all the fields above already filled in.
  DestructContext::add_message_destruct_from_db(engine, m);
  return m;
}

// Copies the raw columns without decoding the content, so it needs no engine; from_db, in
// contrast, goes through MessageBox.
Conversation Conversation::from(const TableMessage& row) {
  Conversation c;
  c.conv_type = ConversationType::from_i32(row.conv_type);
  c.target_id = row.target_id;
  c.channel_id = row.channel_id.value_or(std::string());
  c.latest_object_name = row.object_name.value_or(std::string());
  c.latest_sender_id = row.sender_id.value_or(std::string());
  c.latest_content = row.content.value_or(std::string());
  c.latest_received_time = row.receive_time;
  c.latest_sent_time = row.send_time;
  c.latest_msg_id = row.id;
  c.last_time = 1;
  return c;
}

Conversation Conversation::from_db(const EngineContext& engine, const TableConversation& row,
                                   const std::optional<TableMessage>& latest_message,
                                   std::uint32_t query_extra) {
  // Without a latest message a default MessageBox stands in, so the fields taken from it below
  // have their default values and need no separate branch.
  const MessageBox latest =
      latest_message ? MessageBox::from_db(engine, *latest_message) : MessageBox();
  std::string object_name = latest.effective_object_name();
  std::string content;
  // The encoded form of the content is preferred. If encoding gives nothing, the raw text is used
  // when there is one; otherwise `content` stays empty.
  if (auto encoded = latest.content.content().encode()) {
    content = std::move(*encoded);
  } else if (latest.content.content_raw()) {
    content = *latest.content.content_raw();
  }
  // The id of the latest message and last_time come from the conversation row, while the received
  // and sent times, the sender and the content come from the message.
  Conversation c = new_(ConversationType::from_i32(row.conv_type), row.target_id, row.channel_id,
                        row.title.value_or(std::string()), row.portrait_url.value_or(std::string()),
                        row.unread_count, row.is_top, latest.received_time, latest.sent_time,
                        row.last_time, std::move(object_name), latest.sender_id, row.latest_msg_id,
                        std::move(content), row.draft.value_or(std::string()),
                        PushNotificationMuteLevel::from_stored(row.mute_level), row.mention_count,
                        row.mention_me_count);
  c.query_extra = query_extra;
  return c;
}

}  // namespace vlim
