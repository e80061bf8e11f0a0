#pragma once
// Row records of the user database: one record per table (two for the
// message table: as written and as read), each field bound to one column.
// Whole-row statements list the columns in field order (kColumns); a record
// reads column i of such a list into field i. An optional field that is
// absent is left out of an INSERT (the column's default applies) and out of
// a SET; a NULL column reads as absent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/sql/sql_error.h"
#include "engine/src/storage/sqldb/db_error.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/storage/sqldb/sql_build.h"

namespace vlim {

struct MessageBox;

// "`t`.`a`, `t`.`b`, …": the whole row of Record, in field order.
template <class Record>
[[nodiscard]] std::string select_columns() {
  return sqldb::select_list(Record::kTable, Record::columns());
}

// Longest stored content text of a message, in bytes, and the longer limit
// of the object name that has one.
inline constexpr std::size_t kMaxMessageContent = 0x20000;
inline constexpr std::size_t kMaxVoiceMessageContent = 0x50000;
inline constexpr std::string_view kVoiceMessageObjectName = "VL:VcMsg";

struct TableMessage;
class MessageContent;

// The content text a message's row stores: the content's JSON; when it
// cannot be written, the JSON the content was read from; else the empty
// text.
[[nodiscard]] std::string stored_content_text(const MessageContent& content);

// A row of `vlt_message` as written: every column but `id`.
struct TableMessageInsert {
  static constexpr std::string_view kTable = kTableMessage;
  // The columns, in field order.
  [[nodiscard]] static std::span<const std::string_view> columns();

  std::string target_id;
  std::int32_t conv_type = 0;          // category_id
  bool is_direction_received = false;  // message_direction
  std::int16_t read_status = 0;        // received-status bits
  std::int64_t receive_time = 0;
  std::int64_t send_time = 0;
  std::optional<std::string> object_name;  // clazz_name
  std::optional<std::string> content;
  std::int16_t send_status = 0;
  std::optional<std::string> sender_id;
  std::optional<std::string> extra;    // extra_content
  bool not_mark_unread_count = false;  // extra_column1
  std::int32_t extra_column2 = 0;
  bool is_mention = false;                       // extra_column3
  std::optional<std::string> read_receipt_info;  // extra_column4
  std::optional<std::string> msg_uid;            // extra_column5
  std::optional<std::string> search_content;     // extra_column6
  std::int64_t delete_time = 0;
  std::optional<std::string> source;
  std::int64_t msg_cuid = 0;
  std::int32_t mute = 0;
  std::int32_t ext_support = 0;
  std::optional<std::string> ext_msg;
  std::optional<std::string> channel_id;
  bool has_more = false;
  std::int64_t deliver_time = 0;
  bool has_changed = false;
  std::int32_t mention_type = 0;  // mention_me

  // The row of a message. ContentTooLarge (after its developer records)
  // when the content text is over its limit; nothing else fails. A message
  // without a client id gets a fresh one here (the message is not changed).
  [[nodiscard]] static DbResult<TableMessageInsert> try_from(const MessageBox& message);
  // Every field of `row` but its id.
  [[nodiscard]] static TableMessageInsert from(const TableMessage& row);

  void values(sqldb::ColumnValues& out) const;

  // A received message that counts toward its conversation's unread count:
  // only these move the counter, so that it always equals a recount.
  [[nodiscard]] bool counts_as_unread() const noexcept {
    return is_direction_received && !not_mark_unread_count;
  }

  // For the log: the ids, the object name and the content's length, never
  // the content (message text is private).
  [[nodiscard]] std::string log_summary() const;

  bool operator==(const TableMessageInsert&) const = default;
};

// A row of `vlt_message` as read: the local id, then the written columns.
struct TableMessage : TableMessageInsert {
  // "id", then the written columns.
  [[nodiscard]] static std::span<const std::string_view> columns();

  std::int64_t id = 0;

  // The same conversion as TableMessageInsert::try_from, with id 0.
  [[nodiscard]] static DbResult<TableMessage> try_from(const MessageBox& message);
  [[nodiscard]] static common::sql::SqlResult<TableMessage> read(const common::sql::Statement& stmt,
                                                                 int first = 0);

  bool operator==(const TableMessage&) const = default;
};

// A row of `vlt_conversation`.
struct TableConversation {
  static constexpr std::string_view kTable = kTableConversation;
  // The columns, in field order.
  [[nodiscard]] static std::span<const std::string_view> columns();

  std::string target_id;
  std::int32_t conv_type = 0;        // category_id
  std::optional<std::string> title;  // conversation_title
  std::optional<std::string> draft;  // draft_message
  bool is_top = false;
  std::int64_t last_time = 0;
  std::int64_t top_time = 0;
  std::int32_t hidden = 0;                    // extra_column1
  std::int64_t receipt_time2 = 0;             // extra_column2
  std::int32_t read_timex = 0;                // extra_column3
  std::optional<std::string> receipt;         // extra_column4
  std::optional<std::string> portrait_url;    // extra_column5
  std::optional<std::string> search_content;  // extra_column6
  std::int32_t unread_count = 0;
  std::int32_t mention_count = 0;
  std::int64_t latest_msg_id = 0;            // latest_msgid
  std::int32_t mute_level = 0;               // block_status
  std::optional<std::string> enc_remote_id;  // enc_remoteid
  std::optional<std::string> enc_key;
  std::optional<std::string> enc_xa;
  std::int16_t enc_status = 0;
  std::int64_t read_time = 0;
  std::int64_t receipt_time = 0;
  std::int32_t status = 0;
  std::string channel_id;
  std::int32_t channel_type = 0;
  std::int64_t first_unread_time = 0;  // time_of_first_unread
  std::int32_t mention_me_count = 0;

  void values(sqldb::ColumnValues& out) const;
  [[nodiscard]] static common::sql::SqlResult<TableConversation> read(
      const common::sql::Statement& stmt, int first = 0);

  bool operator==(const TableConversation&) const = default;
};

// A partial change of a `vlt_conversation` row; absent fields stay as they are.
struct TableConversationPartial {
  static constexpr std::string_view kTable = kTableConversation;

  std::optional<std::int32_t> mute_level;  // block_status
  std::optional<bool> is_top;
  std::optional<std::int64_t> top_time;
  std::optional<std::string> draft;  // draft_message
  std::optional<std::int64_t> last_time;

  void values(sqldb::ColumnValues& out) const;

  bool operator==(const TableConversationPartial&) const = default;
};

// A conversation row with the row of its latest message, when that is
// stored.
struct ConversationEntry {
  TableConversation conversation;
  std::optional<TableMessage> latest_message;

  bool operator==(const ConversationEntry&) const = default;
};

// A row of `vlt_user`: pin and no-disturb state of a conversation target, or
// a public-service account. Field order differs from the table's order.
struct TableUser {
  static constexpr std::string_view kTable = kTableUser;
  // The columns, in field order.
  [[nodiscard]] static std::span<const std::string_view> columns();

  std::string target_id;       // user_id
  std::int32_t conv_type = 0;  // category_id
  std::string channel_id;
  std::optional<std::string> user_name;
  std::optional<std::string> portrait_url;
  std::optional<std::string> remark_name;
  std::optional<std::int64_t> update_time;
  std::int32_t mute_level = 0;  // block_push
  std::optional<std::string> user_settings;
  bool is_unread = false;                        // extra_column1
  bool is_top = false;                           // extra_column2
  bool is_mention_me = false;                    // extra_column3
  std::optional<std::string> read_receipt_info;  // extra_column4
  std::optional<std::string> msg_uid;            // extra_column5
  std::optional<std::string> search_content;     // extra_column6

  void values(sqldb::ColumnValues& out) const;
  [[nodiscard]] static common::sql::SqlResult<TableUser> read(const common::sql::Statement& stmt,
                                                              int first = 0);

  bool operator==(const TableUser&) const = default;
};

// A row of `vlt_setting`.
struct TableUserSetting {
  static constexpr std::string_view kTable = kTableSetting;
  // The columns, in field order.
  [[nodiscard]] static std::span<const std::string_view> columns();

  std::string target_id;
  std::int32_t conv_type = 0;  // category_id
  std::string key;
  std::string value;
  std::int64_t version = 0;
  std::int16_t status = 0;

  void values(sqldb::ColumnValues& out) const;
  [[nodiscard]] static common::sql::SqlResult<TableUserSetting> read(
      const common::sql::Statement& stmt, int first = 0);

  bool operator==(const TableUserSetting&) const = default;
};

// One change a settings pull makes to an item: stored, or removed (named by
// its target, conversation type and key).
struct UserSettingChange {
  TableUserSetting item;
  bool remove = false;
};

// A row of `vlt_status`: one chat-room key/value entry.
struct TableChatroomKv {
  static constexpr std::string_view kTable = kTableStatus;
  // The columns, in field order.
  [[nodiscard]] static std::span<const std::string_view> columns();

  std::string target_id;
  std::string key;
  std::string value;
  std::int64_t version = 0;
  std::string operator_;  // column `operator`

  void values(sqldb::ColumnValues& out) const;
  [[nodiscard]] static common::sql::SqlResult<TableChatroomKv> read(
      const common::sql::Statement& stmt, int first = 0);

  bool operator==(const TableChatroomKv&) const = default;
};

// A row of `vlt_status_version`: the key/value version of one chat room.
struct TableChatroomKvVersion {
  static constexpr std::string_view kTable = kTableStatusVersion;
  // The columns, in field order.
  [[nodiscard]] static std::span<const std::string_view> columns();

  std::string target_id;
  std::int64_t version = 0;

  void values(sqldb::ColumnValues& out) const;
  [[nodiscard]] static common::sql::SqlResult<TableChatroomKvVersion> read(
      const common::sql::Statement& stmt, int first = 0);

  bool operator==(const TableChatroomKvVersion&) const = default;
};

// One conversation found by its messages' search text.
struct ConversationSearchResult {
  TableConversation conversation;
  // The matching message with the largest id (not necessarily the newest
  // one), or none when it could not be read back.
  std::optional<TableMessage> latest_match;
  // Matching messages of the conversation (low 32 bits).
  std::uint32_t match_count = 0;

  bool operator==(const ConversationSearchResult&) const = default;
};

}  // namespace vlim
