// The conversion of a message into its row.

#include <fmt/format.h>

#include "common/debug_string.h"
#include "common/dev_log.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/snowflake.h"

namespace vlim {

namespace {

// A sent message that carries no status beyond "read" is stored as read.
std::int16_t read_status_bits(const MessageBox& message) {
  // Worked cases for a sent message: bits 0 or 1 both end as 1, while bits 2 stays 2, because a
  // status beyond bit 0 is kept exactly as it came. A received message is left alone, so its 0
  // still means unread.
  std::uint16_t bits = message.received_status.to_bits();
  if (message.direction == MessageDirection::Send && (bits & ~std::uint16_t{1}) == 0) bits = 1;
  return static_cast<std::int16_t>(bits);
}

}  // namespace

// Prefers a fresh encoding of the decoded content. When encoding yields nothing it falls back to
// the raw text the message carries, and to an empty string when there is none, so the caller gets
// a string in every case.
std::string stored_content_text(const MessageContent& content) {
  if (auto encoded = content.content().encode()) return std::move(*encoded);
  return content.content_raw().value_or(std::string());
}

// Does the checks that can refuse a message before any field is filled, so a caller gets either a
// complete row or an error, never a half-built row.
DbResult<TableMessageInsert> TableMessageInsert::try_from(const MessageBox& message) {
  std::string object_name = message.effective_object_name();
  std::string content = stored_content_text(message.content);
  // The limit is counted in bytes of the stored text, not in characters, and depends on the object
  // name alone. A text of exactly the limit passes.
  const std::size_t limit =
      object_name == kVoiceMessageObjectName ? kMaxVoiceMessageContent : kMaxMessageContent;
  if (content.size() > limit) {
    common::dev_log::error(kModelsTarget, "invalid 'msg_box.get_content_str()' length: {}",
                           content.size());
    return std::unexpected(
        raise_db_error(DbError::of(DbError::Kind::ContentTooLarge), kModelsTarget));
  }

  // The message is const and is copied from; only the two local strings are moved, which is
  // possible because the limit check has finished with them.
  TableMessageInsert row;
  row.target_id = message.target_id;
  row.conv_type = message.conv_type.to_i32();
  row.is_direction_received = message.direction == MessageDirection::Receive;
  // Must be set before not_mark_unread_count below, which tests bit 0 of this field.
  row.read_status = read_status_bits(message);
  row.receive_time = message.received_time;
  row.send_time = message.sent_time;
  row.object_name = std::move(object_name);
  row.content = std::move(content);
  row.send_status = static_cast<std::int16_t>(message.sent_status);
  row.sender_id = message.sender_id;
  row.extra = message.extra;
  // A received message stored read (a host importing history it has read)
  // never counts as unread, whatever its kind.
  row.not_mark_unread_count =
      !message.is_mark_unread_count || (row.is_direction_received && (row.read_status & 1) != 0);
  row.extra_column2 = 0;
  row.is_mention = message.mention_count == 1;
  row.msg_uid = message.message_uid;
  row.search_content = message.content.get_searchable_words();
  row.delete_time = 0;
  row.source = message.sender_platform;
  // A client uid of 0 counts as absent and is replaced by a new Snowflake id. The id is written to
  // the row only; the message keeps its 0.
  row.msg_cuid = message.message_cuid != 0 ? message.message_cuid
                                           : static_cast<std::int64_t>(Snowflake{}.next_id());
  row.mute = message.is_notification_disabled ? 1 : 0;
  row.ext_support = message.is_ext_supported ? 1 : 0;
  // An expansion that cannot be written as JSON (text that is not UTF-8) is
  // stored as none, the stored form of "no expansion".
  row.ext_msg = message.get_ext_content_json().value_or(std::string());
  row.channel_id = message.channel_id;
  row.has_more = false;
  row.deliver_time = 0;
  row.has_changed = false;
  row.mention_type = message.mention_type == MentionedType::PART ? 1 : 0;
  return row;
}

// Reuses the insert conversion, size limit included, and assigns the result to the base part of
// the new object. Whatever TableMessage adds to that base keeps its default value.
DbResult<TableMessage> TableMessage::try_from(const MessageBox& message) {
  auto row = TableMessageInsert::try_from(message);
  if (!row) return std::unexpected(std::move(row.error()));
  TableMessage out;
  static_cast<TableMessageInsert&>(out) = std::move(*row);
  return out;
}

// Gives the length of the content instead of its text, which keeps message bodies out of the log.
// An absent optional prints like an empty string, so the two can't be told apart here.
std::string TableMessageInsert::log_summary() const {
  return fmt::format(
      "TableMessageInsert {{ target_id: {}, conv_type: {}, channel_id: {}, sender_id: {}, "
      "msg_uid: {}, msg_cuid: {}, object_name: {}, content_len: {} }}",
      common::debug_quote(target_id), conv_type, common::debug_quote(channel_id.value_or("")),
      common::debug_quote(sender_id.value_or("")), common::debug_quote(msg_uid.value_or("")),
      msg_cuid, common::debug_quote(object_name.value_or("")),
      content ? content->size() : std::size_t{0});
}

}  // namespace vlim
