/*
 * Converts row records to column names and bound values, and statement rows back to records. Each
 * record has one field list, a template that hands (column, field) pairs to a visitor; collecting
 * names, adding values and reading a row are three visitors over the same list. Reading goes by
 * position, so a statement must select the columns in the order `columns()` gives, starting at the
 * index passed as `first`. Messages have two records over one list: the written one lacks the
 * local id, and the read one puts it in front.
 */
#include "engine/src/storage/sqldb/models.h"

#include <utility>
#include <vector>

#include "common/forever.h"
#include "common/sql/statement.h"

namespace vlim {

namespace {

namespace sql = common::sql;

// Each record's fields with their columns, in field order, listed once: the
// column list, the written values and the read row all follow from it.
// `Self` is the record, const or not; `v(column, field)` is called per field.

template <class Self, class V>
void message_fields(Self& m, V&& v) {
  // `id` is missing on purpose: it is not written, and `TableMessage` adds it by itself. A new
  // column needs one line here and its member; its place sets the index it is read from.
  v("target_id", m.target_id);
  v("category_id", m.conv_type);
  v("message_direction", m.is_direction_received);
  v("read_status", m.read_status);
  v("receive_time", m.receive_time);
  v("send_time", m.send_time);
  v("clazz_name", m.object_name);
  v("content", m.content);
  v("send_status", m.send_status);
  v("sender_id", m.sender_id);
  v("extra_content", m.extra);
  // The `extra_column` names mean something else in each table: `extra_column1` is this flag here,
  // `hidden` in conversations and `is_unread` in users.
  v("extra_column1", m.not_mark_unread_count);
  v("extra_column2", m.extra_column2);
  v("extra_column3", m.is_mention);
  v("extra_column4", m.read_receipt_info);
  v("extra_column5", m.msg_uid);
  v("extra_column6", m.search_content);
  v("delete_time", m.delete_time);
  v("source", m.source);
  v("msg_cuid", m.msg_cuid);
  v("mute", m.mute);
  v("ext_support", m.ext_support);
  v("ext_msg", m.ext_msg);
  v("channel_id", m.channel_id);
  v("has_more", m.has_more);
  v("deliver_time", m.deliver_time);
  v("has_changed", m.has_changed);
  v("mention_me", m.mention_type);
}

// `channel_id` is a plain string here but optional in a message, so a conversation row always
// writes it.
template <class Self, class V>
void conversation_fields(Self& c, V&& v) {
  v("target_id", c.target_id);
  v("category_id", c.conv_type);
  v("conversation_title", c.title);
  v("draft_message", c.draft);
  v("is_top", c.is_top);
  v("last_time", c.last_time);
  v("top_time", c.top_time);
  v("extra_column1", c.hidden);
  v("extra_column2", c.receipt_time2);
  v("extra_column3", c.read_timex);
  v("extra_column4", c.receipt);
  v("extra_column5", c.portrait_url);
  v("extra_column6", c.search_content);
  v("unread_count", c.unread_count);
  v("mention_count", c.mention_count);
  v("latest_msgid", c.latest_msg_id);
  v("block_status", c.mute_level);
  v("enc_remoteid", c.enc_remote_id);
  v("enc_key", c.enc_key);
  v("enc_xa", c.enc_xa);
  v("enc_status", c.enc_status);
  v("read_time", c.read_time);
  v("receipt_time", c.receipt_time);
  v("status", c.status);
  v("channel_id", c.channel_id);
  v("channel_type", c.channel_type);
  v("time_of_first_unread", c.first_unread_time);
  v("mention_me_count", c.mention_me_count);
}

// All five fields are optional, so only those set reach the SET: with just `is_top` and `top_time`
// present, two columns change. The order differs from the full list, which does no harm, as this
// record is never read by position.
template <class Self, class V>
void partial_conversation_fields(Self& c, V&& v) {
  v("block_status", c.mute_level);
  v("is_top", c.is_top);
  v("top_time", c.top_time);
  v("draft_message", c.draft);
  v("last_time", c.last_time);
}

// The order need not be the table's, because statements name their columns. The mute level is
// `block_push` here, not `block_status` as in conversations.
template <class Self, class V>
void user_fields(Self& u, V&& v) {
  v("user_id", u.target_id);
  v("category_id", u.conv_type);
  v("channel_id", u.channel_id);
  v("user_name", u.user_name);
  v("portrait_url", u.portrait_url);
  v("remark_name", u.remark_name);
  v("update_time", u.update_time);
  v("block_push", u.mute_level);
  v("user_settings", u.user_settings);
  v("extra_column1", u.is_unread);
  v("extra_column2", u.is_top);
  v("extra_column3", u.is_mention_me);
  v("extra_column4", u.read_receipt_info);
  v("extra_column5", u.msg_uid);
  v("extra_column6", u.search_content);
}

template <class Self, class V>
void setting_fields(Self& s, V&& v) {
  v("target_id", s.target_id);
  v("category_id", s.conv_type);
  v("key", s.key);
  v("value", s.value);
  v("version", s.version);
  v("status", s.status);
}

template <class Self, class V>
void chatroom_kv_fields(Self& k, V&& v) {
  v("target_id", k.target_id);
  v("key", k.key);
  v("value", k.value);
  v("version", k.version);
  // The member has a trailing underscore because `operator` is a C++ keyword.
  v("operator", k.operator_);
}

// This version belongs to the room as a whole, kept in its own table; the one above belongs to a
// single entry.
template <class Self, class V>
void chatroom_kv_version_fields(Self& k, V&& v) {
  v("target_id", k.target_id);
  v("version", k.version);
}

// The columns a field list names, in order.
template <class Record, class Fields>
std::vector<std::string_view> columns_of(Fields fields, std::vector<std::string_view> first = {}) {
  // Only gives the visitor fields to be called with; their values are ignored. The collected views
  // point to string literals, so they outlive this function.
  Record dummy{};
  fields(dummy, [&](std::string_view column, const auto&) { first.push_back(column); });
  return first;
}

template <class Record, class Fields>
void values_of(const Record& record, Fields fields, sqldb::ColumnValues& out) {
  // Enough for the longest lists, which have 28 columns, so adding them needs no regrowth.
  out.reserve(32);
  fields(record, [&](std::string_view column, const auto& field) { out.add(column, field); });
}

// Reads consecutive columns from `first` into the fields; the first failure
// is returned.
template <class Record, class Fields>
sql::SqlResult<void> read_into(Record& record, Fields fields, const sql::Statement& stmt,
                               int first) {
  // Advances once per field, even after a failed read, so later fields still line up with their
  // columns.
  int column = first;
  // The visitor has no way to stop the list: after a failure the remaining fields are still read,
  // and the first error is kept for the end.
  std::optional<sql::SqlError> error;
  fields(record, [&](std::string_view, auto& field) {
    // The field's own type picks the conversion, so an optional field can take NULL as absent.
    auto value = stmt.get<std::remove_cvref_t<decltype(field)>>(column++);
    if (value) {
      field = std::move(*value);
    } else if (!error) {
      error = std::move(value.error());
    }
  });
  if (error) return std::unexpected(std::move(*error));
  return {};
}

// On failure the partly filled record is dropped and only the error is returned.
template <class Record, class Fields>
sql::SqlResult<Record> read_record(Fields fields, const sql::Statement& stmt, int first) {
  Record record{};
  if (auto r = read_into(record, fields, stmt, first); !r) return std::unexpected(r.error());
  return record;
}

// The field lists as objects, so they can be passed along.
constexpr auto kMessageFields = [](auto& self, auto&& v) { message_fields(self, v); };
// `auto& self` binds to const and non-const records alike, so one object serves both writing and
// reading.
constexpr auto kConversationFields = [](auto& self, auto&& v) { conversation_fields(self, v); };
constexpr auto kPartialConversationFields = [](auto& self, auto&& v) {
  partial_conversation_fields(self, v);
};
constexpr auto kUserFields = [](auto& self, auto&& v) { user_fields(self, v); };
constexpr auto kSettingFields = [](auto& self, auto&& v) { setting_fields(self, v); };
constexpr auto kChatroomKvFields = [](auto& self, auto&& v) { chatroom_kv_fields(self, v); };
constexpr auto kChatroomKvVersionFields = [](auto& self, auto&& v) {
  chatroom_kv_version_fields(self, v);
};

}  // namespace

std::span<const std::string_view> TableMessageInsert::columns() {
  static const auto& columns = common::forever<std::vector<std::string_view>>(
      columns_of<TableMessageInsert>(kMessageFields));
  return columns;
}

// Copies only the base part of the row, which drops the id.
TableMessageInsert TableMessageInsert::from(const TableMessage& row) {
  return static_cast<const TableMessageInsert&>(row);
}

// `TableMessage` inherits this, so its values leave out the id as well.
void TableMessageInsert::values(sqldb::ColumnValues& out) const {
  values_of(*this, kMessageFields, out);
}

// Hides the base's list, so a select made for `TableMessage` starts with `id`, as `read` expects.
std::span<const std::string_view> TableMessage::columns() {
  static const auto& columns = common::forever<std::vector<std::string_view>>(
      columns_of<TableMessageInsert>(kMessageFields, {"id"}));
  return columns;
}

// The id is read by hand at `first` and the shared list from `first + 1`. Behind a conversation's
// 28 columns (0 to 27), `first` is 28: the id comes from 28 and `target_id` from 29.
sql::SqlResult<TableMessage> TableMessage::read(const sql::Statement& stmt, int first) {
  TableMessage m;
  auto id = stmt.get<std::int64_t>(first);
  if (!id) return std::unexpected(std::move(id.error()));
  m.id = *id;
  if (auto r = read_into(static_cast<TableMessageInsert&>(m), kMessageFields, stmt, first + 1);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return m;
}

// With no field set this adds nothing, so a caller must not build a SET from it unchecked.
void TableConversationPartial::values(sqldb::ColumnValues& out) const {
  values_of(*this, kPartialConversationFields, out);
}

// The three record functions, from the record's field list.
#define VLIM_ROW_RECORD(Record, fields)                                             \
  std::span<const std::string_view> Record::columns() {                             \
    static const auto& columns =                                                    \
        common::forever<std::vector<std::string_view>>(columns_of<Record>(fields)); \
    return columns;                                                                 \
  }                                                                                 \
  void Record::values(sqldb::ColumnValues& out) const {                             \
    values_of(*this, fields, out);                                                  \
  }                                                                                 \
  sql::SqlResult<Record> Record::read(const sql::Statement& stmt, int first) {      \
    return read_record<Record>(fields, stmt, first);                                \
  }

// Each record must be paired with its own field list. The message records are written out above
// instead, because of the extra id column.
VLIM_ROW_RECORD(TableConversation, kConversationFields)
VLIM_ROW_RECORD(TableUser, kUserFields)
VLIM_ROW_RECORD(TableUserSetting, kSettingFields)
VLIM_ROW_RECORD(TableChatroomKv, kChatroomKvFields)
VLIM_ROW_RECORD(TableChatroomKvVersion, kChatroomKvVersionFields)

#undef VLIM_ROW_RECORD

}  // namespace vlim
