// Unread counts and read state: the counters of one conversation, of types
// and of a list, the unread conversations, clearing a conversation's unread
// state, one message's read status, and the peer's read receipts of the
// user's own messages.

#include <algorithm>

#include "common/forever.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/schema.h"

namespace vlim {

namespace sqldb {

namespace {

namespace sql = common::sql;

// A received message that still counts toward the unread counters.
std::string counted_condition() {
  return message_column("extra_column1") + " = 0 AND " + message_column("message_direction") +
         " = 1";
}

const std::string& set_counters_sql() {
  static const std::string& text = common::forever<std::string>(
      "UPDATE `vlt_conversation` SET `unread_count` = ?, `mention_count` = ?, "
      "`mention_me_count` = ?, `read_time` = ? WHERE " +
      key_condition(kTableConversation));
  return text;
}

DbResult<void> clear_all(sql::Connection& conn, const ConvKey& key) {
  auto newest = get_message_max_time(conn, key, 1);
  if (!newest) return std::unexpected(std::move(newest.error()));
  auto stored = get_conv_read_time(conn, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const std::int64_t read_time = stored->value_or(0);
  if (auto read = update_message_status(conn, key, read_time); !read) return read;
  // Messages older than the last read time that still count (a history
  // page pulled after that read) are read now too: none may be left
  // counting once the counters are 0.
  static const std::string& older = common::forever<std::string>(
      "UPDATE `vlt_message` SET `read_status` = read_status | 1, `extra_column1` = 1, "
      "`extra_column3` = 0, `mention_me` = 0 WHERE " +
      key_condition(kTableMessage) + " AND " + message_column("send_time") + " < ? AND " +
      counted_condition());
  auto marked = exec(conn, older, key.type, key.target_id, key.channel_id, read_time);
  if (!marked) return std::unexpected(std::move(marked.error()));
  auto cleared = exec(conn, set_counters_sql(), 0, 0, 0, newest->value_or(0), key.type,
                      key.target_id, key.channel_id);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  return {};
}

DbResult<void> clear_until(sql::Connection& conn, const ConvKey& key, std::int64_t send_time) {
  auto newest = get_message_max_time(conn, key, 1);
  if (!newest) return std::unexpected(std::move(newest.error()));
  const std::int64_t bound = std::min(send_time, newest->value_or(0));
  // Every counted message up to the bound is read, also one older than the
  // last read time, so that the recount below is the whole truth.
  static const std::string& mark = common::forever<std::string>(
      "UPDATE `vlt_message` SET `read_status` = read_status | 1, `extra_column1` = 1, "
      "`extra_column3` = 0, `mention_me` = 0 WHERE " +
      key_condition(kTableMessage) + " AND " + message_column("send_time") + " <= ? AND " +
      counted_condition());
  auto marked = exec(conn, mark, key.type, key.target_id, key.channel_id, bound);
  if (!marked) return std::unexpected(std::move(marked.error()));
  static const std::string& recount = common::forever<std::string>(
      "SELECT count(" + message_column("extra_column1") + "), count(CASE WHEN " +
      message_column("extra_column3") + " THEN 1 END), total(" + message_column("mention_me") +
      ") FROM `vlt_message` WHERE " + key_condition(kTableMessage) + " AND " +
      message_column("send_time") + " > ? AND " + counted_condition());
  auto counts = query_first<std::tuple<std::int64_t, std::int64_t, double>>(
      conn, recount, key.type, key.target_id, key.channel_id, bound);
  if (!counts) return std::unexpected(std::move(counts.error()));
  const auto [unread, mentions, mentions_me] =
      counts->value_or(std::tuple<std::int64_t, std::int64_t, double>{});
  auto updated = exec(conn, set_counters_sql(), static_cast<std::int32_t>(unread),
                      static_cast<std::int32_t>(mentions), static_cast<std::int32_t>(mentions_me),
                      bound, key.type, key.target_id, key.channel_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

DbResult<void> receipt_status(sql::Connection& conn, const ConvKey& key, std::int64_t read_time,
                              std::int64_t last_receipt_time) {
  // Own messages from SENT up to, not including, DESTROYED become READ.
  const std::string base = "UPDATE `vlt_message` SET `send_status` = ? WHERE " +
                           key_condition(kTableMessage) + " AND " + message_column("send_time") +
                           " <= ? AND " + message_column("message_direction") + " = ? AND " +
                           message_column("send_status") + " >= ? AND " +
                           message_column("send_status") + " < ?";
  const auto read = static_cast<std::int16_t>(SentStatus::READ);
  const auto sent = static_cast<std::int16_t>(SentStatus::SENT);
  const auto destroyed = static_cast<std::int16_t>(SentStatus::DESTROYED);
  if (last_receipt_time < read_time) {
    auto marked =
        exec(conn, base + " AND " + message_column("send_time") + " > ?", read, key.type,
             key.target_id, key.channel_id, read_time, false, sent, destroyed, last_receipt_time);
    if (!marked) return std::unexpected(std::move(marked.error()));
    static const std::string& receipt =
        common::forever<std::string>("UPDATE `vlt_conversation` SET `receipt_time` = ? WHERE " +
                                     key_condition(kTableConversation));
    auto moved = exec(conn, receipt, read_time, key.type, key.target_id, key.channel_id);
    if (!moved) return std::unexpected(std::move(moved.error()));
    return {};
  }
  auto marked = exec(conn, base, read, key.type, key.target_id, key.channel_id, read_time, false,
                     sent, destroyed);
  if (!marked) return std::unexpected(std::move(marked.error()));
  return {};
}

DbResult<std::int64_t> total_unread(sql::Connection& conn,
                                    const std::vector<ConversationIdentifier>& ids) {
  if (ids.empty()) {
    auto sum = query_first<std::optional<std::int64_t>>(
        conn, "SELECT sum(" + conv_column("unread_count") + ") FROM `vlt_conversation`");
    if (!sum) return std::unexpected(std::move(sum.error()));
    return sum->value_or(std::nullopt).value_or(0);
  }
  std::int64_t total = 0;
  for (const auto& id : ids) {
    auto count =
        get_conv_unread_count(conn, ConvKey::of(id.conv_type, id.target_id, id.channel_id));
    if (!count) return std::unexpected(std::move(count.error()));
    total += count->value_or(0);
  }
  return total;
}

}  // namespace

DbResult<std::optional<std::int32_t>> get_conv_unread_count(sql::Connection& conn,
                                                            const ConvKey& key) {
  static const std::string& text = common::forever<std::string>(
      "SELECT " + conv_column("unread_count") + " FROM `vlt_conversation` WHERE " +
      key_condition(kTableConversation));
  return query_first<std::int32_t>(conn, text, key.type, key.target_id, key.channel_id);
}

DbResult<std::optional<std::int64_t>> get_conv_read_time(sql::Connection& conn,
                                                         const ConvKey& key) {
  static const std::string& text = common::forever<std::string>(
      "SELECT " + conv_column("read_time") + " FROM `vlt_conversation` WHERE " +
      key_condition(kTableConversation));
  return query_first<std::int64_t>(conn, text, key.type, key.target_id, key.channel_id);
}

DbResult<void> set_unread_by_value(sql::Connection& conn, const ConvKey& key, std::int32_t change,
                                   std::int32_t mention, std::int32_t mentions_me) {
  auto stored = get_conv_unread_count(conn, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (change > 0) {
    const std::int32_t count = stored->value_or(0);
    if (count < 1) return {};
    change = std::min(change, count);
  }
  auto row = select_conversation_table(conn, key);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return {};
  const TableConversation& c = **row;
  // Raising the count (a message marked unread again) leaves the mention
  // counters: the message's marks were cleared with it.
  const bool raise = change < 1;
  static const std::string& text = common::forever<std::string>(
      "UPDATE `vlt_conversation` SET `unread_count` = ?, `mention_count` = ?, "
      "`mention_me_count` = ? WHERE " +
      key_condition(kTableConversation));
  auto updated =
      exec(conn, text, raise ? c.unread_count + 1 : c.unread_count - change,
           raise ? c.mention_count : std::max(c.mention_count - std::max(mention, 0), 0),
           raise ? c.mention_me_count : std::max(c.mention_me_count - std::max(mentions_me, 0), 0),
           key.type, key.target_id, key.channel_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

DbResult<void> follow_read_change(sql::Connection& conn, const TableMessage& before,
                                  bool counts_now) {
  if (!before.is_direction_received) return {};
  const bool counted = !before.not_mark_unread_count;
  // The marks the change cleared, as they were stored. They were in the
  // mention counters only while the message counted.
  const std::int32_t mention = before.is_mention ? 1 : 0;
  const std::int32_t mention_me = std::max(before.mention_type, 0);
  const auto key = ConvKey::of(before);
  if (counted && !counts_now) return set_unread_by_value(conn, key, 1, mention, mention_me);
  if (!counted && counts_now) return set_unread_by_value(conn, key, -1, 0, 0);
  if (!counted) return {};
  if (mention == 0 && mention_me == 0) return {};
  // Still counted, without its marks.
  static const std::string& text = common::forever<std::string>(
      "UPDATE `vlt_conversation` SET `mention_count` = max(`mention_count` - ?, 0), "
      "`mention_me_count` = max(`mention_me_count` - ?, 0) WHERE " +
      key_condition(kTableConversation));
  auto updated = exec(conn, text, mention, mention_me, key.type, key.target_id, key.channel_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

DbResult<void> set_received_bits(sql::Connection& conn, const EngineContext& engine,
                                 std::int64_t id, std::int16_t bits) {
  static const std::string& select = common::forever<std::string>(
      select_records<TableMessage>(message_column("id") + " = ?") + " LIMIT 1");
  auto stored = query_first<TableMessage>(conn, select, id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return {};
  const TableMessage& m = **stored;
  const bool read = (bits & 1) != 0;
  // A row that counts is of a kind that counts; one that does not may be
  // read or of a kind that never counts (a notice), which its kind tells.
  const bool counting_kind = [&] {
    if (!m.not_mark_unread_count) return true;
    const auto type = engine.message_context.get_support_message_type(m.object_name.value_or(""));
    return type && type->msg_type.flag == MessageFlag::Count;
  }();
  const bool counts_now = m.is_direction_received && counting_kind && !read;

  static const std::string& text = common::forever<std::string>(
      "UPDATE `vlt_message` SET `read_status` = ?, `extra_column1` = ?, `extra_column3` = ?, "
      "`mention_me` = ? WHERE " +
      message_column("id") + " = ?");
  auto updated = exec(conn, text, bits, m.is_direction_received ? !counts_now : read, false, 0, id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return follow_read_change(conn, m, counts_now);
}

}  // namespace sqldb

namespace sql = common::sql;

asio::awaitable<DbResult<std::int32_t>> DbSqlite::get_unread_count(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const {
  return submit<std::int32_t>([key = sqldb::ConvKey::of(conv_type, target_id, channel_id)](
                                  sql::Connection& conn) -> DbResult<std::int32_t> {
    auto count = sqldb::get_conv_unread_count(conn, key);
    if (!count) return std::unexpected(std::move(count.error()));
    return count->value_or(0);
  });
}

asio::awaitable<DbResult<std::int64_t>> DbSqlite::get_unread_count_by_conversation_types(
    std::vector<ConversationType> conv_types, bool is_contain_blocked) const {
  auto types = sqldb::conversation_type_numbers(conv_types);
  return submit<std::int64_t>([types = std::move(types), is_contain_blocked](
                                  sql::Connection& conn) -> DbResult<std::int64_t> {
    std::string text = "SELECT sum(" + sqldb::conv_column("unread_count") +
                       ") FROM `vlt_conversation` WHERE " +
                       sqldb::in_list(kTableConversation, "category_id", types.size());
    // A muted conversation (level above 0) is left out unless asked for.
    if (!is_contain_blocked) text += " AND " + sqldb::conv_column("block_status") + " <= ?";
    text += " LIMIT 1";
    auto sum = is_contain_blocked
                   ? sqldb::query_first<std::optional<std::int64_t>>(conn, text, types)
                   : sqldb::query_first<std::optional<std::int64_t>>(conn, text, types, 0);
    if (!sum) return std::unexpected(std::move(sum.error()));
    return sum->value_or(std::nullopt).value_or(0);
  });
}

asio::awaitable<DbResult<std::vector<ConversationEntry>>> DbSqlite::get_local_unread_conversation(
    const std::vector<ConversationType>& conv_types) const {
  auto types = sqldb::conversation_type_numbers(conv_types);
  return submit<std::vector<ConversationEntry>>([types = std::move(types)](sql::Connection& conn) {
    return db_transaction(conn, [&]() -> DbResult<std::vector<ConversationEntry>> {
      const std::string text = sqldb::select_records<TableConversation>(
          sqldb::in_list(kTableConversation, "category_id", types.size()) + " AND " +
          sqldb::conv_column("unread_count") + " > ? ORDER BY " + sqldb::conv_column("is_top") +
          " DESC, " + sqldb::conv_column("last_time") + " DESC");
      auto rows = sqldb::query_rows<TableConversation>(conn, text, types, 0);
      if (!rows) return std::unexpected(std::move(rows.error()));
      return sqldb::create_conversation_vec(conn, std::move(*rows));
    });
  });
}

asio::awaitable<DbResult<void>> DbSqlite::clear_messages_unread_status(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const {
  return submit<void>(
      [key = sqldb::ConvKey::of(conv_type, target_id, channel_id)](sql::Connection& conn) {
        return db_transaction(conn, [&] { return sqldb::clear_all(conn, key); });
      });
}

asio::awaitable<DbResult<void>> DbSqlite::clear_messages_unread_status_by_send_time(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    std::int64_t send_time) const {
  return submit<void>([key = sqldb::ConvKey::of(conv_type, target_id, channel_id),
                       send_time](sql::Connection& conn) {
    return db_transaction(conn, [&] { return sqldb::clear_until(conn, key, send_time); });
  });
}

asio::awaitable<DbResult<void>> DbSqlite::set_message_read_status(std::int64_t id,
                                                                  std::int16_t status) const {
  auto engine = this->engine();
  if (!engine) return fail<void>(std::move(engine.error()));
  return submit<void>([engine = std::move(*engine), id, status](sql::Connection& conn) {
    return db_transaction(conn,
                          [&] { return sqldb::set_received_bits(conn, *engine, id, status); });
  });
}

asio::awaitable<Result<std::optional<std::int64_t>>> DbSqlite::get_read_receipt_time(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const {
  auto job = submit<std::optional<std::int64_t>>(
      [key = sqldb::ConvKey::of(conv_type, target_id, channel_id)](sql::Connection& conn) {
        static const std::string& text = common::forever<std::string>(
            "SELECT " + sqldb::conv_column("receipt_time") + " FROM `vlt_conversation` WHERE " +
            sqldb::key_condition(kTableConversation) + " LIMIT 1");
        return sqldb::query_first<std::int64_t>(conn, text, key.type, key.target_id,
                                                key.channel_id);
      });
  return engine_result(std::move(job));
}

asio::awaitable<DbResult<void>> DbSqlite::set_read_receipt_status(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    std::int64_t read_time, std::int64_t last_receipt_time) const {
  return submit<void>([key = sqldb::ConvKey::of(conv_type, target_id, channel_id), read_time,
                       last_receipt_time](sql::Connection& conn) {
    return db_transaction(
        conn, [&] { return sqldb::receipt_status(conn, key, read_time, last_receipt_time); });
  });
}

asio::awaitable<DbResult<std::int64_t>> DbSqlite::get_total_unread_count(
    std::vector<ConversationIdentifier> ids) const {
  return submit<std::int64_t>([ids = std::move(ids)](sql::Connection& conn) {
    return db_transaction(conn, [&] { return sqldb::total_unread(conn, ids); });
  });
}

}  // namespace vlim
