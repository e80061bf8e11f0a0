// Conversations as lists show them (one, or a page filtered, ordered and
// paged by time, each with its latest message), and text drafts.

#include <algorithm>

#include "common/forever.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/schema.h"

namespace vlim {

namespace sqldb {

namespace {

namespace sql = common::sql;

// The newest conversation of the types at or before `bound`, whatever its
// channel or level: the entry a page ended on.
DbResult<std::optional<TableConversation>> load_conversation(sql::Connection& conn,
                                                             const std::vector<std::int32_t>& types,
                                                             std::int64_t bound) {
  const std::string text = select_records<TableConversation>(
      in_list(kTableConversation, "category_id", types.size()) + " AND " +
      conv_column("last_time") + " <= ? ORDER BY " + conv_column("last_time") + " DESC LIMIT 1");
  return query_first<TableConversation>(conn, text, types, bound);
}

struct ListQuery {
  std::vector<std::int32_t> types;
  std::optional<std::string> channel_id;
  bool top_priority = false;
  std::optional<std::int64_t> timestamp;
  std::optional<std::int64_t> count;
  std::optional<bool> is_pinned;
  std::vector<std::int32_t> levels;
};

DbResult<std::vector<ConversationEntry>> list_page(sql::Connection& conn, const ListQuery& q) {
  std::string where = in_list(kTableConversation, "category_id", q.types.size());
  SqlValues params;
  for (const auto t : q.types) params.emplace_back(t);
  if (q.channel_id) {
    where += " AND " + conv_column("channel_id") + " = ?";
    params.emplace_back(*q.channel_id);
  }
  if (q.timestamp && *q.timestamp > 0) {
    const std::int64_t ts = *q.timestamp;
    if (q.top_priority && !q.is_pinned) {
      auto boundary = load_conversation(conn, q.types, ts);
      if (!boundary) return std::unexpected(std::move(boundary.error()));
      if (*boundary && (*boundary)->is_top) {
        // The rest of the pinned section, then every unpinned conversation.
        where += " AND ((" + conv_column("last_time") + " < ? AND " + conv_column("is_top") +
                 " = ?) OR " + conv_column("is_top") + " = ?)";
        params.insert(params.end(), {ts, std::int64_t{1}, std::int64_t{0}});
      } else {
        where +=
            " AND (" + conv_column("last_time") + " < ? AND " + conv_column("is_top") + " = ?)";
        params.insert(params.end(), {ts, std::int64_t{0}});
      }
    } else {
      where += " AND " + conv_column("last_time") + " < ?";
      params.emplace_back(ts);
    }
  }
  if (q.is_pinned) {
    where += " AND " + conv_column("is_top") + " = ?";
    params.emplace_back(std::int64_t{*q.is_pinned ? 1 : 0});
  }
  if (!q.levels.empty()) {
    where += " AND " + in_list(kTableConversation, "block_status", q.levels.size());
    for (const auto l : q.levels) params.emplace_back(l);
  }
  where += q.top_priority ? " ORDER BY " + conv_column("is_top") + " DESC, " +
                                conv_column("last_time") + " DESC"
                          : " ORDER BY " + conv_column("last_time") + " DESC";
  if (q.count) {
    where += " LIMIT ?";
    params.emplace_back(*q.count);
  }
  auto rows = query_rows<TableConversation>(conn, select_records<TableConversation>(where), params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return create_conversation_vec(conn, std::move(*rows));
}

const std::string& count_conversation_sql() {
  static const std::string& text = common::forever<std::string>(
      "SELECT count(" + conv_column("target_id") + ") FROM `vlt_conversation` WHERE " +
      key_condition(kTableConversation) + " LIMIT 1");
  return text;
}

DbResult<void> save_draft(sql::Connection& conn, const ConvKey& key, const std::string& draft,
                          std::int64_t now) {
  auto count = query_first<std::int64_t>(conn, count_conversation_sql(), key.type, key.target_id,
                                         key.channel_id);
  if (!count) return std::unexpected(std::move(count.error()));
  const bool exists = count->value_or(0) > 0;

  std::optional<std::int64_t> time;
  std::int64_t latest_id = 0;
  if (!draft.empty()) {
    time = now;
  } else {
    static const std::string& newest = common::forever<std::string>(
        "SELECT " + qualified(kTableMessage, "send_time") + ", " + qualified(kTableMessage, "id") +
        " FROM `vlt_message` WHERE " + key_condition(kTableMessage) + " ORDER BY " +
        qualified(kTableMessage, "send_time") + " DESC LIMIT 1");
    // A failed look-up counts as no message.
    auto row = query_first<std::tuple<std::int64_t, std::int64_t>>(conn, newest, key.type,
                                                                   key.target_id, key.channel_id);
    if (row && *row) {
      time = std::get<0>(**row);
      latest_id = std::get<1>(**row);
    }
  }

  if (exists) {
    static const std::string& with_time = common::forever<std::string>(
        "UPDATE `vlt_conversation` SET `draft_message` = ?, `last_time` = ? WHERE " +
        key_condition(kTableConversation));
    static const std::string& draft_only =
        common::forever<std::string>("UPDATE `vlt_conversation` SET `draft_message` = ? WHERE " +
                                     key_condition(kTableConversation));
    auto updated =
        time ? exec(conn, with_time, draft, *time, key.type, key.target_id, key.channel_id)
             : exec(conn, draft_only, draft, key.type, key.target_id, key.channel_id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return {};
  }

  static const std::string& settings =
      common::forever<std::string>("SELECT " + qualified(kTableUser, "block_push") + ", " +
                                   qualified(kTableUser, "extra_column2") +
                                   " FROM `vlt_user` WHERE " + user_key_condition() + " LIMIT 1");
  auto found = query_first<std::tuple<std::int32_t, bool>>(conn, settings, key.type, key.target_id,
                                                           key.channel_id);
  const auto [level, pinned] = found && *found ? **found : std::tuple<std::int32_t, bool>{0, false};

  TableConversation row;
  row.target_id = key.target_id;
  row.conv_type = key.type;
  row.channel_id = key.channel_id;
  row.draft = draft;
  row.last_time = time.value_or(0);
  row.latest_msg_id = latest_id;
  row.mute_level = level;
  row.is_top = pinned;
  ColumnValues values;
  row.values(values);
  const std::string text = insert_sql(kTableConversation, values) +
                           " ON CONFLICT (`category_id`, `target_id`, `channel_id`) DO UPDATE SET "
                           "`draft_message` = ?";
  auto inserted = exec(conn, text, values, draft);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

}  // namespace

DbResult<std::vector<ConversationEntry>> create_conversation_vec(
    sql::Connection& conn, std::vector<TableConversation> rows) {
  std::vector<ConversationEntry> out;
  if (rows.empty()) return out;
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.latest_msg_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  auto messages = select_messages_by_ids(conn, ids);
  if (!messages) return std::unexpected(std::move(messages.error()));

  out.reserve(rows.size());
  for (auto& row : rows) {
    auto latest = take_message(*messages, row.latest_msg_id);
    out.push_back({std::move(row), std::move(latest)});
  }
  return out;
}

}  // namespace sqldb

namespace sql = common::sql;

asio::awaitable<DbResult<std::optional<ConversationEntry>>> DbSqlite::get_conversation(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const {
  using R = std::optional<ConversationEntry>;
  return submit<R>([key = sqldb::ConvKey::of(conv_type, target_id, channel_id)](
                       sql::Connection& conn) -> DbResult<R> {
    auto row = sqldb::select_conversation_table(conn, key);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return R();
    static const std::string& text = common::forever<std::string>(
        sqldb::select_records<TableMessage>(sqldb::qualified(kTableMessage, "id") + " = ?") +
        " LIMIT 1");
    auto message = sqldb::query_first<TableMessage>(conn, text, (*row)->latest_msg_id);
    if (!message) return std::unexpected(std::move(message.error()));
    return ConversationEntry{std::move(**row), std::move(*message)};
  });
}

asio::awaitable<DbResult<std::vector<ConversationEntry>>> DbSqlite::get_conversations_by_types(
    const std::vector<ConversationType>& conv_types, std::optional<std::string> channel_id,
    bool top_priority, std::optional<std::int64_t> timestamp, std::optional<std::int64_t> count,
    std::optional<bool> is_pinned, const std::vector<PushNotificationMuteLevel>& levels) const {
  sqldb::ListQuery q;
  q.types = sqldb::conversation_type_numbers(conv_types);
  q.channel_id = std::move(channel_id);
  q.top_priority = top_priority;
  q.timestamp = timestamp;
  q.count = count;
  q.is_pinned = is_pinned;
  for (const auto& l : levels) q.levels.push_back(l.to_i32());
  return submit<std::vector<ConversationEntry>>(
      [q = std::move(q)](sql::Connection& conn) { return sqldb::list_page(conn, q); });
}

asio::awaitable<DbResult<void>> DbSqlite::save_text_message_draft(ConversationType conv_type,
                                                                  std::string_view target_id,
                                                                  std::string_view channel_id,
                                                                  std::string_view draft,
                                                                  std::int64_t now) const {
  return submit<void>(
      [key = sqldb::ConvKey::of(conv_type, target_id, channel_id), draft = std::string(draft),
       now](sql::Connection& conn) { return sqldb::save_draft(conn, key, draft, now); });
}

asio::awaitable<DbResult<std::string>> DbSqlite::get_text_draft(ConversationType conv_type,
                                                                std::string_view target_id,
                                                                std::string_view channel_id) const {
  return submit<std::string>([key = sqldb::ConvKey::of(conv_type, target_id, channel_id)](
                                 sql::Connection& conn) -> DbResult<std::string> {
    static const std::string& text = common::forever<std::string>(
        "SELECT " + sqldb::qualified(kTableConversation, "draft_message") +
        " FROM `vlt_conversation` WHERE " + sqldb::key_condition(kTableConversation) + " LIMIT 1");
    auto draft = sqldb::query_first<std::optional<std::string>>(conn, text, key.type, key.target_id,
                                                                key.channel_id);
    if (!draft) return std::unexpected(std::move(draft.error()));
    return draft->value_or(std::nullopt).value_or(std::string());
  });
}

}  // namespace vlim
