// Local search: keyword, sender, object-name and time searches over the
// stored messages, and the search for conversations by their messages.
//
// A keyword is a substring of the message's search text (`extra_column6`):
// it is bound as a LIKE pattern with its "/", "%" and "_" escaped, so it
// never changes what the statement does and matches only itself. There is no
// full-text index: the pattern starts with "%", so LIKE runs on each row that
// the other conditions leave (for one conversation, those the index on
// conversation key and send time narrows down).

#include <tuple>
#include <vector>

#include "common/sql/connection.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/sql_build.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

namespace {

namespace sql = common::sql;

using sqldb::message_column;
using Param = sqldb::SqlValue;
using Messages = std::vector<MessageBox>;

// The conditions of a statement under construction and the values bound to
// them, in the order of the text.
class Conditions {
 public:
  void add(std::string term) { terms_.push_back(std::move(term)); }
  void add(std::string term, Param value) {
    terms_.push_back(std::move(term));
    params_.push_back(std::move(value));
  }
  void equals(std::string_view column, Param value) {
    add(message_column(column) + " = ?", std::move(value));
  }
  void in(std::string_view column, const std::vector<std::string>& values) {
    add(sqldb::in_list(kTableMessage, column, values.size()));
    params_.insert(params_.end(), values.begin(), values.end());
  }
  void in(std::string_view column, const std::vector<std::int32_t>& values) {
    add(sqldb::in_list(kTableMessage, column, values.size()));
    params_.insert(params_.end(), values.begin(), values.end());
  }
  void contains(std::string_view keyword) {
    add(message_column("extra_column6") + " LIKE ?" + std::string(sqldb::kLikeEscape),
        sqldb::like_contains_pattern(keyword));
  }
  // A value bound after the conditions (LIMIT, OFFSET).
  void bind_later(std::int64_t value) { params_.emplace_back(value); }

  // " WHERE a AND b …".
  [[nodiscard]] std::string where() const {
    std::string out;
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      out += i == 0 ? " WHERE " : " AND ";
      out += terms_[i];
    }
    return out;
  }
  [[nodiscard]] const std::vector<Param>& params() const noexcept { return params_; }

 private:
  std::vector<std::string> terms_;
  std::vector<Param> params_;
};

// " LIMIT ? OFFSET ?" as far as needed. A limit of 0 means none; SQLite
// takes an OFFSET only after a LIMIT, and a negative LIMIT is none.
void append_limit(std::string& text, Conditions& conditions, std::int64_t limit,
                  std::int64_t offset) {
  if (limit != 0 || offset > 0) {
    text += " LIMIT ?";
    conditions.bind_later(limit != 0 ? limit : -1);
  }
  if (offset > 0) {
    text += " OFFSET ?";
    conditions.bind_later(offset);
  }
}

DbResult<std::vector<MessageBox>> select_messages(sql::Connection& conn,
                                                  const EngineContext& engine,
                                                  const std::string& text,
                                                  const std::vector<Param>& params) {
  auto rows = sqldb::query_rows<TableMessage>(conn, text, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return sqldb::to_messages(engine, *rows);
}

std::string select_messages_text() {
  return "SELECT " + select_columns<TableMessage>() + " FROM `vlt_message`";
}

// The inputs of the one statement behind the single-conversation searches.
struct TextSearch {
  std::int32_t conv_type = 0;
  std::string target_id;
  std::string channel_id;
  std::optional<std::string> keyword;     // applied when set, even empty
  std::optional<std::string> sender_id;   // applied only without a keyword
  std::vector<std::string> object_names;  // any when empty
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
};

DbResult<std::vector<MessageBox>> search_message_by_text(sql::Connection& conn,
                                                         const EngineContext& engine,
                                                         const TextSearch& q) {
  Conditions c;
  c.equals("target_id", q.target_id);
  c.equals("category_id", std::int64_t{q.conv_type});
  c.equals("channel_id", q.channel_id);
  if (!q.object_names.empty()) c.in("clazz_name", q.object_names);
  const std::string send_time = message_column("send_time");
  if (q.end > 0) {
    c.add(send_time + " <= ?", q.end);
    if (q.start > 0) c.add(send_time + " >= ?", q.start);
  } else if (q.start > 0) {
    c.add(send_time + " < ?", q.start);
  }
  if (q.keyword) {
    c.contains(*q.keyword);
  } else if (q.sender_id) {
    c.equals("sender_id", *q.sender_id);
  }
  std::string text = select_messages_text() + c.where() + " ORDER BY " + send_time + " DESC";
  append_limit(text, c, q.limit, q.offset);
  return select_messages(conn, engine, text, c.params());
}

// A search in one conversation, the rest of the inputs left to set.
TextSearch in_conversation(ConversationType conv_type, std::string_view target_id,
                           std::string_view channel_id) {
  TextSearch q;
  q.conv_type = conv_type.to_i32();
  q.target_id = std::string(target_id);
  q.channel_id = std::string(channel_id);
  return q;
}

UniqueFunction<DbResult<Messages>(sql::Connection&, const EngineContext&)> text_search(
    TextSearch q) {
  return [q = std::move(q)](sql::Connection& conn, const EngineContext& engine) {
    return search_message_by_text(conn, engine, q);
  };
}

struct MultiSearch {
  std::vector<std::int32_t> conv_types;
  std::vector<std::string> target_ids;
  std::vector<std::string> channel_ids;
  std::vector<std::string> object_names;
  std::string keyword;
  std::int64_t count = 0;
  std::int64_t start = 0;
  bool ascending = false;
};

DbResult<std::vector<MessageBox>> search_message_by_text_with_multiple_conversations(
    sql::Connection& conn, const EngineContext& engine, const MultiSearch& q) {
  Conditions c;
  c.in("category_id", q.conv_types);  // an empty list matches nothing
  if (!q.target_ids.empty()) c.in("target_id", q.target_ids);
  if (!q.channel_ids.empty()) c.in("channel_id", q.channel_ids);
  if (!q.object_names.empty()) c.in("clazz_name", q.object_names);
  const std::string send_time = message_column("send_time");
  if (q.start > 0) c.add(send_time + (q.ascending ? " > ?" : " < ?"), q.start);
  if (!q.keyword.empty()) c.contains(q.keyword);
  std::string text = select_messages_text() + c.where() + " ORDER BY " + send_time +
                     (q.ascending ? " ASC" : " DESC");
  append_limit(text, c, q.count, 0);
  return select_messages(conn, engine, text, c.params());
}

// One conversation's matches, as the grouped statement yields them.
struct SearchConversationGroupByMessage {
  sqldb::ConvKey key;
  std::int64_t count = 0;
  std::int64_t matched_latest_msg_id = 0;
};

DbResult<std::vector<SearchConversationGroupByMessage>> search_conversation_by_text(
    sql::Connection& conn, std::string_view keyword, const std::vector<std::int32_t>& conv_types,
    const std::vector<std::string>& object_names, const std::string& channel_id) {
  Conditions c;
  c.equals("channel_id", channel_id);
  if (!conv_types.empty()) c.in("category_id", conv_types);
  if (!object_names.empty()) c.in("clazz_name", object_names);
  c.contains(keyword);
  const std::string text = "SELECT " + message_column("target_id") + ", " +
                           message_column("category_id") + ", " + message_column("channel_id") +
                           ", COUNT(*), MAX(" + message_column("id") + ") FROM `vlt_message`" +
                           c.where() + " GROUP BY " + message_column("target_id") + ", " +
                           message_column("category_id") + ", " + message_column("channel_id") +
                           " ORDER BY MAX(" + message_column("send_time") + ") DESC";
  auto rows = sqldb::query_rows<
      std::tuple<std::string, std::int32_t, std::string, std::int64_t, std::int64_t>>(conn, text,
                                                                                      c.params());
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<SearchConversationGroupByMessage> groups;
  groups.reserve(rows->size());
  for (auto& [target_id, conv_type, channel, count, latest] : *rows) {
    groups.push_back({{conv_type, std::move(target_id), std::move(channel)}, count, latest});
  }
  return groups;
}

struct FoundConversation {
  TableConversation conversation;
  std::int64_t matched_latest_msg_id = 0;
  std::uint32_t count = 0;
};

DbResult<std::vector<ConversationSearchResult>> create_conversation_vec_when_search(
    sql::Connection& conn, std::vector<FoundConversation> found) {
  std::vector<std::int64_t> ids;
  ids.reserve(found.size());
  for (const auto& f : found) ids.push_back(f.matched_latest_msg_id);
  auto messages = sqldb::select_messages_by_ids(conn, ids);
  if (!messages) return std::unexpected(std::move(messages.error()));
  std::vector<ConversationSearchResult> out;
  out.reserve(found.size());
  for (auto& f : found) {
    auto message = sqldb::take_message(*messages, f.matched_latest_msg_id);
    out.push_back({std::move(f.conversation), std::move(message), f.count});
  }
  return out;
}

struct ConversationSearch {
  std::string keyword;
  std::vector<std::int32_t> conv_types;
  std::vector<std::string> object_names;
  std::string channel_id;
};

DbResult<std::vector<ConversationSearchResult>> search_conversations(sql::Connection& conn,
                                                                     const ConversationSearch& q) {
  return db_transaction(conn, [&]() -> DbResult<std::vector<ConversationSearchResult>> {
    auto groups =
        search_conversation_by_text(conn, q.keyword, q.conv_types, q.object_names, q.channel_id);
    if (!groups) return std::unexpected(std::move(groups.error()));
    std::vector<FoundConversation> found;
    for (const auto& group : *groups) {
      auto conversation = sqldb::select_conversation_table(conn, group.key);
      if (!conversation) return std::unexpected(std::move(conversation.error()));
      // Matches of a conversation that has no row of its own are left out.
      if (!*conversation) continue;
      found.push_back({std::move(**conversation), group.matched_latest_msg_id,
                       static_cast<std::uint32_t>(group.count)});
    }
    return create_conversation_vec_when_search(conn, std::move(found));
  });
}

}  // namespace

asio::awaitable<DbResult<std::vector<MessageBox>>> DbSqlite::search_local_messages(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    std::string_view keyword, std::int64_t count, std::int64_t start_time) const {
  return search_local_messages_by_object_name(conv_type, target_id, channel_id, keyword, {}, count,
                                              start_time);
}

asio::awaitable<DbResult<std::vector<MessageBox>>> DbSqlite::search_local_messages_by_object_name(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    std::string_view keyword, const std::vector<std::string>& object_names, std::int64_t count,
    std::int64_t start_time) const {
  auto q = in_conversation(conv_type, target_id, channel_id);
  q.keyword = std::string(keyword);
  q.object_names = object_names;
  q.start = start_time;
  q.limit = count;
  return submit_with_engine<Messages>(text_search(std::move(q)));
}

asio::awaitable<DbResult<std::vector<MessageBox>>> DbSqlite::search_local_messages_by_time(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    std::string_view keyword, std::int64_t count, std::int64_t start_time, std::int64_t end_time,
    std::int64_t offset) const {
  auto q = in_conversation(conv_type, target_id, channel_id);
  q.keyword = std::string(keyword);
  q.start = start_time;
  q.end = end_time;
  q.limit = count;
  q.offset = offset;
  return submit_with_engine<Messages>(text_search(std::move(q)));
}

asio::awaitable<DbResult<std::vector<MessageBox>>> DbSqlite::search_local_messages_by_user_id(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    std::string_view user_id, std::int64_t count, std::int64_t start_time) const {
  auto q = in_conversation(conv_type, target_id, channel_id);
  q.sender_id = std::string(user_id);
  q.start = start_time;
  q.limit = count;
  return submit_with_engine<Messages>(text_search(std::move(q)));
}

asio::awaitable<DbResult<std::vector<MessageBox>>>
DbSqlite::search_messages_by_multiple_conversations(const std::vector<ConversationType>& conv_types,
                                                    const std::vector<std::string>& target_ids,
                                                    const std::vector<std::string>& channel_ids,
                                                    const std::vector<std::string>& object_names,
                                                    std::string_view keyword, std::int64_t count,
                                                    std::int64_t start_time, bool ascending) const {
  MultiSearch q{.conv_types = sqldb::conversation_type_numbers(conv_types),
                .target_ids = target_ids,
                .channel_ids = channel_ids,
                .object_names = object_names,
                .keyword = std::string(keyword),
                .count = count,
                .start = start_time,
                .ascending = ascending};
  return submit_with_engine<Messages>(
      [q = std::move(q)](sql::Connection& conn, const EngineContext& engine) {
        return search_message_by_text_with_multiple_conversations(conn, engine, q);
      });
}

asio::awaitable<DbResult<std::vector<ConversationSearchResult>>>
DbSqlite::search_local_conversations(std::string_view keyword,
                                     const std::vector<ConversationType>& conv_types,
                                     const std::vector<std::string>& object_names,
                                     std::string_view channel_id) const {
  ConversationSearch q{.keyword = std::string(keyword),
                       .conv_types = sqldb::conversation_type_numbers(conv_types),
                       .object_names = object_names,
                       .channel_id = std::string(channel_id)};
  return submit<std::vector<ConversationSearchResult>>(
      [q = std::move(q)](sql::Connection& conn) { return search_conversations(conn, q); });
}

}  // namespace vlim
