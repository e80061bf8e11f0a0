// Reading messages: by server uid, local history pages around a time or a
// message, by senders, mentions, the first unread one, and small facts about
// a conversation's messages.

#include <algorithm>
#include <limits>

#include "common/forever.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/schema.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace sqldb {

namespace {

namespace sql = common::sql;

// Messages ordered by send time; equal times keep their order.
std::vector<MessageBox> sorted_messages(const EngineContext& engine,
                                        const std::vector<TableMessage>& rows) {
  // The rows arrive in the order of the query steps and not by time. Around time 40 they may come
  // as 30, 20, 40, 50, and the sort turns this into 20, 30, 40, 50.
  auto out = to_messages(engine, rows);
  std::stable_sort(out.begin(), out.end(), [](const MessageBox& a, const MessageBox& b) {
    return a.sent_time < b.sent_time;
  });
  return out;
}

// Makes up to three queries, so the callers wrap it in db_transaction; a message stored between
// two of them could otherwise make the page inconsistent.
DbResult<std::vector<MessageBox>> history_page(sql::Connection& conn, const EngineContext& engine,
                                               const ConvKey& key,
                                               const std::vector<std::string>& object_names,
                                               std::int64_t time, std::uint32_t before,
                                               std::uint32_t after) {
  auto rows = DbSqlite::get_local_messages_with_count(conn, ConversationType::from_i32(key.type),
                                                      key.target_id, key.channel_id, time,
                                                      object_names, before, after);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return sorted_messages(engine, *rows);
}

// The order of a query chosen by the caller's flag.
std::string_view direction(bool ascending) {
  // The text is one of two fixed literals, so the returned view stays valid and only these words
  // can enter the SQL. Callers turn it into a std::string to append it with +.
  return ascending ? " ASC" : " DESC";
}

}  // namespace

// The newest send time in the conversation. Selector 0 looks only at messages with a send status
// below SENT, 1 only at received ones, and other values at all messages. A conversation without a
// match gives an empty optional and not an error.
DbResult<std::optional<std::int64_t>> get_message_max_time(sql::Connection& conn,
                                                           const ConvKey& key, int selector) {
  std::string text = "SELECT " + message_column("send_time") + " FROM `vlt_message` WHERE " +
                     key_condition(kTableMessage);
  if (selector == 0) {
    // Compares the stored numbers, so the result depends on the numeric order of SentStatus: a
    // status added with a value below SENT would be included here.
    text += " AND " + message_column("send_status") + " < ?";
    text += " ORDER BY " + message_column("send_time") + " DESC LIMIT 1";
    return query_first<std::int64_t>(conn, text, key.type, key.target_id, key.channel_id,
                                     static_cast<std::int16_t>(SentStatus::SENT));
  }
  // The extra condition has to be added before ORDER BY, and it brings a fourth placeholder; the
  // branch below binds the value for it. Both tests must stay in step.
  if (selector == 1) text += " AND " + message_column("message_direction") + " = ?";
  text += " ORDER BY " + message_column("send_time") + " DESC LIMIT 1";
  if (selector == 1) {
    return query_first<std::int64_t>(conn, text, key.type, key.target_id, key.channel_id, true);
  }
  return query_first<std::int64_t>(conn, text, key.type, key.target_id, key.channel_id);
}

}  // namespace sqldb

namespace sql = common::sql;
using sqldb::message_column;

// Collects a page in up to three queries: the nearest messages before the time, one at exactly
// that time, and the nearest after it. With messages at 10, 20, 30, 40, 50 and 60, time 40, before
// 2 and after 1, the result is 30, 20, 40, 50. It is not sorted; history_page does that.
DbResult<std::vector<TableMessage>> DbSqlite::get_local_messages_with_count(
    sql::Connection& conn, ConversationType conv_type, std::string_view target_id,
    std::string_view channel_id, std::int64_t send_time,
    const std::vector<std::string>& object_names, std::uint32_t before_count,
    std::uint32_t after_count) {
  const auto key = sqldb::ConvKey::of(conv_type, target_id, channel_id);
  std::string base = sqldb::key_condition(kTableMessage);
  // An empty list means messages of every type. No list is added to the text then, and the empty
  // vector passed below binds no values.
  if (!object_names.empty()) {
    base += " AND " + sqldb::in_list(kTableMessage, "clazz_name", object_names.size());
  }
  const std::string time = message_column("send_time");
  struct Step {
    bool runs;
    const char* compare;
    const char* order;
    std::uint32_t limit;
  };
  // The sort order decides which rows the limit keeps. Before the time, DESC keeps the latest
  // ones, next to it; after the time, ASC keeps the earliest. The middle step runs even when both
  // counts are 0, so a page holds at most before_count + 1 + after_count rows.
  const Step steps[] = {{before_count != 0, " < ?", " DESC", before_count},
                        {true, " = ?", " DESC", 1},
                        {after_count != 0, " > ?", " ASC", after_count}};
  std::vector<TableMessage> out;
  for (const auto& step : steps) {
    if (!step.runs) continue;
    const std::string text = sqldb::select_records<TableMessage>(
        base + " AND " + time + step.compare + " ORDER BY " + time + step.order + " LIMIT ?");
    // The values follow the text: the conversation key, the type names if there are any, the time
    // and finally the limit.
    auto rows = sqldb::query_rows<TableMessage>(conn, text, key.type, key.target_id, key.channel_id,
                                                object_names, send_time, step.limit);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& row : *rows) out.push_back(std::move(row));
  }
  return out;
}

asio::awaitable<DbResult<std::optional<MessageBox>>> DbSqlite::get_message_by_uid(
    std::string_view msg_uid) const {
  using R = std::optional<MessageBox>;
  // Obtained before the job is submitted: without an engine no row could be turned into a message,
  // so the call fails without touching the database.
  auto engine = this->engine();
  if (!engine) return fail<R>(std::move(engine.error()));
  // The job gets its own copy of the uid, since the caller's view need not live until the job
  // runs.
  return submit<R>([engine = std::move(*engine),
                    uid = std::string(msg_uid)](sql::Connection& conn) -> DbResult<R> {
    static const std::string& text = common::forever<std::string>(
        sqldb::select_records<TableMessage>(message_column("extra_column5") + " = ?") + " LIMIT 1");
    auto row = sqldb::query_first<TableMessage>(conn, text, uid);
    if (!row) return std::unexpected(std::move(row.error()));
    // No match is a success with an empty optional; errors are kept for failed queries.
    if (!*row) return R();
    return MessageBox::from_db(*engine, **row);
  });
}

asio::awaitable<DbResult<std::vector<MessageBox>>> DbSqlite::get_message_by_uid_vec(
    const std::vector<std::string>& msg_uids) const {
  using R = std::vector<MessageBox>;
  auto engine = this->engine();
  if (!engine) return fail<R>(std::move(engine.error()));
  // A message without a server uid stores it empty: an empty uid would
  // match every one of them, in any conversation.
  std::vector<std::string> uids;
  for (const auto& uid : msg_uids) {
    if (!uid.empty()) uids.push_back(uid);
  }
  return submit<R>(
      [engine = std::move(*engine), uids = std::move(uids)](sql::Connection& conn) -> DbResult<R> {
        // Built for each call because the number of placeholders follows the number of uids. There
        // is no ORDER BY, so callers must not expect the messages in the order of the uids. A uid
        // without a message is simply absent, and one given twice does not repeat its row.
        const std::string text = sqldb::select_records<TableMessage>(
            sqldb::in_list(kTableMessage, "extra_column5", uids.size()));
        auto rows = sqldb::query_rows<TableMessage>(conn, text, uids);
        if (!rows) return std::unexpected(std::move(rows.error()));
        return sqldb::to_messages(*engine, *rows);
      });
}

asio::awaitable<DbResult<std::vector<MessageBox>>> DbSqlite::get_history_messages_by_time(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    const std::vector<std::string>& object_names, std::int64_t send_time,
    std::uint32_t before_count, std::uint32_t after_count) const {
  using R = std::vector<MessageBox>;
  auto engine = this->engine();
  if (!engine) return fail<R>(std::move(engine.error()));
  return submit<R>(
      [engine = std::move(*engine), key = sqldb::ConvKey::of(conv_type, target_id, channel_id),
       names = object_names, send_time, before_count, after_count](sql::Connection& conn) {
        // The queries that make up a page share one transaction and so see the same state of the
        // conversation.
        return db_transaction(conn, [&] {
          // A time of 0 or less means to start from the newest message. With the largest 64-bit
          // value the step before it takes the newest before_count messages, and the step after it
          // finds nothing, since no time can be greater.
          const std::int64_t time =
              send_time > 0 ? send_time : std::numeric_limits<std::int64_t>::max();
          return sqldb::history_page(conn, *engine, key, names, time, before_count, after_count);
        });
      });
}

asio::awaitable<DbResult<std::vector<MessageBox>>> DbSqlite::get_history_messages_by_id(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    const std::vector<std::string>& object_names, std::int64_t msg_id, std::uint32_t before_count,
    std::uint32_t after_count) const {
  using R = std::vector<MessageBox>;
  auto engine = this->engine();
  if (!engine) return fail<R>(std::move(engine.error()));
  return submit<R>(
      [engine = std::move(*engine), key = sqldb::ConvKey::of(conv_type, target_id, channel_id),
       names = object_names, msg_id, before_count, after_count](sql::Connection& conn) {
        return db_transaction(conn, [&]() -> DbResult<R> {
          // The anchor is read in the same transaction as the page around it. It is looked up by
          // id alone, which is why its conversation is compared below.
          auto anchor = select_message_by_id(*engine, conn, msg_id);
          if (!anchor) return std::unexpected(std::move(anchor.error()));
          // An anchor that does not exist gives an empty page and not an error.
          if (!*anchor) return R();
          // A page stays in the conversation asked for: an anchor of another
          // one (type, target or channel) would page it around a foreign time.
          const MessageBox& at = **anchor;
          if (at.conv_type.to_i32() != key.type || at.target_id != key.target_id ||
              at.channel_id != key.channel_id) {
            return R();
          }
          // The page is centred on the anchor's send time and not on its id. The type filter
          // applies to the anchor as well: if its type is not among `names`, it is missing from
          // the page while its neighbours still appear.
          return sqldb::history_page(conn, *engine, key, names, (*anchor)->sent_time, before_count,
                                     after_count);
        });
      });
}

// Each filter is optional: empty lists mean any sender or any type, a start_time of 0 or less sets
// no time bound, and a count of 0 sets no limit. The rows come in the order that `ascending` asks
// for and are not sorted again, unlike those of history_page.
asio::awaitable<DbResult<std::vector<MessageBox>>> DbSqlite::get_history_messages_by_senders(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    const std::vector<std::string>& sender_ids, const std::vector<std::string>& object_names,
    std::uint64_t count, std::int64_t start_time, bool ascending) const {
  using R = std::vector<MessageBox>;
  auto engine = this->engine();
  if (!engine) return fail<R>(std::move(engine.error()));
  return submit<R>([engine = std::move(*engine),
                    key = sqldb::ConvKey::of(conv_type, target_id, channel_id),
                    senders = sender_ids, names = object_names, count, start_time,
                    ascending](sql::Connection& conn) -> DbResult<R> {
    std::string where = sqldb::key_condition(kTableMessage);
    if (!senders.empty()) {
      where += " AND " + sqldb::in_list(kTableMessage, "sender_id", senders.size());
    }
    if (!names.empty()) {
      where += " AND " + sqldb::in_list(kTableMessage, "clazz_name", names.size());
    }
    // Bound parameters that a clause left out bind nothing.
    std::vector<std::int64_t> time_bound;
    // The start time itself is excluded, so the time of the last message of one page can start the
    // next. With start_time 100, ascending reads from the first time above 100 upwards, and
    // descending from the last one below 100 downwards.
    if (start_time > 0) {
      where += " AND " + message_column("send_time") + (ascending ? " > ?" : " < ?");
      time_bound.push_back(start_time);
    }
    where += " ORDER BY " + message_column("send_time") + std::string(sqldb::direction(ascending));
    std::vector<std::uint64_t> limit;
    // LIMIT 0 would return no rows at all, so a count of 0 has to leave the clause out.
    if (count != 0) {
      where += " LIMIT ?";
      limit.push_back(count);
    }
    // The order of the arguments repeats the order in which the clauses were added. A new clause
    // needs its value at the same place in this list.
    auto rows = sqldb::query_rows<TableMessage>(conn, sqldb::select_records<TableMessage>(where),
                                                key.type, key.target_id, key.channel_id, senders,
                                                names, time_bound, limit);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return sqldb::to_messages(*engine, *rows);
  });
}

asio::awaitable<DbResult<std::vector<MessageBox>>> DbSqlite::get_unread_mentioned_messages(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    std::uint64_t limit, bool ascending) const {
  using R = std::vector<MessageBox>;
  auto engine = this->engine();
  if (!engine) return fail<R>(std::move(engine.error()));
  return submit<R>([engine = std::move(*engine),
                    key = sqldb::ConvKey::of(conv_type, target_id, channel_id), limit,
                    ascending](sql::Connection& conn) -> DbResult<R> {
    // Selects the received messages whose extra_column3 is set, the column that tally_of counts as
    // mentions. Unlike in the query by senders, the limit is always bound, so a limit of 0 returns
    // nothing.
    const std::string text = sqldb::select_records<TableMessage>(
        sqldb::key_condition(kTableMessage) + " AND " + message_column("extra_column3") +
        " = ? AND " + message_column("message_direction") + " = ? ORDER BY " +
        message_column("send_time") + std::string(sqldb::direction(ascending)) + " LIMIT ?");
    auto rows = sqldb::query_rows<TableMessage>(conn, text, key.type, key.target_id, key.channel_id,
                                                true, true, limit);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return sqldb::to_messages(*engine, *rows);
  });
}

// Takes two queries: the conversation row gives the time up to which it was read, and the second
// query finds the earliest received message after it that counts as unread. With read_time 100 and
// such messages at 90, 100, 120 and 130, the result is the one at 120.
asio::awaitable<DbResult<std::optional<MessageBox>>> DbSqlite::get_first_unread_message(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const {
  using R = std::optional<MessageBox>;
  auto engine = this->engine();
  if (!engine) return fail<R>(std::move(engine.error()));
  return submit<R>([engine = std::move(*engine),
                    key = sqldb::ConvKey::of(conv_type, target_id, channel_id)](
                       sql::Connection& conn) -> DbResult<R> {
    static const std::string& read_time_sql = common::forever<std::string>(
        "SELECT " + sqldb::qualified(kTableConversation, "read_time") +
        " FROM `vlt_conversation` WHERE " + sqldb::key_condition(kTableConversation) + " LIMIT 1");
    auto read_time = sqldb::query_first<std::int64_t>(conn, read_time_sql, key.type, key.target_id,
                                                      key.channel_id);
    if (!read_time) return std::unexpected(std::move(read_time.error()));
    // Without a conversation row there is no read time to start from, so the result is empty even
    // if messages are stored.
    if (!*read_time) return R();
    static const std::string& text =
        common::forever<std::string>(sqldb::select_records<TableMessage>(
            sqldb::key_condition(kTableMessage) + " AND " + message_column("extra_column1") +
            " = ? AND " + message_column("message_direction") + " = ? AND " +
            message_column("send_time") + " > ? ORDER BY " + message_column("send_time") +
            " ASC LIMIT 1"));
    // false and true belong to extra_column1 and message_direction, in that order: the message
    // must count as unread and must be a received one. The read time is compared strictly, so a
    // message sent exactly then is taken as read.
    auto row = sqldb::query_first<TableMessage>(conn, text, key.type, key.target_id, key.channel_id,
                                                false, true, **read_time);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return R();
    return MessageBox::from_db(*engine, **row);
  });
}

asio::awaitable<Result<std::optional<std::int64_t>>> DbSqlite::get_max_message_sent_time(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const {
  using R = std::optional<std::int64_t>;
  auto job = submit<R>([key = sqldb::ConvKey::of(conv_type, target_id, channel_id)](
                           sql::Connection& conn) -> DbResult<R> {
    // max() returns one row even for a conversation without messages, and its value is then NULL.
    // The column is therefore read as an optional; a plain integer could not tell this case from a
    // time.
    static const std::string& text = common::forever<std::string>(
        "SELECT max(" + message_column("send_time") + ") FROM `vlt_message` WHERE " +
        sqldb::key_condition(kTableMessage) + " LIMIT 1");
    auto max = sqldb::query_first<std::optional<std::int64_t>>(conn, text, key.type, key.target_id,
                                                               key.channel_id);
    if (!max) return std::unexpected(std::move(max.error()));
    // Joins two levels of optional into one: no row at all and a row holding NULL both become an
    // empty result.
    return max->value_or(R());
  });
  // This method returns Result where the others here return DbResult, so the job goes through
  // engine_result before it is handed back.
  return engine_result(std::move(job));
}

asio::awaitable<DbResult<std::vector<std::int64_t>>> DbSqlite::get_message_ids_by_conversation(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id) const {
  return submit<std::vector<std::int64_t>>(
      [key = sqldb::ConvKey::of(conv_type, target_id, channel_id)](sql::Connection& conn) {
        // No ORDER BY is given, so the order of the ids is up to SQLite; a caller that needs one
        // has to sort them.
        static const std::string& text = common::forever<std::string>(
            "SELECT " + message_column("id") + " FROM `vlt_message` WHERE " +
            sqldb::key_condition(kTableMessage));
        return sqldb::query_rows<std::int64_t>(conn, text, key.type, key.target_id, key.channel_id);
      });
}

asio::awaitable<DbResult<std::vector<std::string>>> DbSqlite::get_message_directed_users(
    std::int64_t msg_id) const {
  return submit<std::vector<std::string>>([msg_id](sql::Connection& conn) {
    return db_transaction(conn, [&] {
      // The text is fixed, as only the id varies, so it is built on the first call and reused. A
      // message without directed users gives an empty list and not an error.
      static const std::string& text = common::forever<std::string>(
          "SELECT " + sqldb::qualified(kTableMessageDirectedUsers, "user_id") +
          " FROM `vlt_message_directed_users` WHERE " +
          sqldb::qualified(kTableMessageDirectedUsers, "msg_id") + " = ?");
      return sqldb::query_rows<std::string>(conn, text, msg_id);
    });
  });
}

}  // namespace vlim
