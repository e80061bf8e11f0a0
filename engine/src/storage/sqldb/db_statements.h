#pragma once
// Statement helpers of the user database and the connection-level
// operations that several operation files share. Everything here is plain
// synchronous code on a checked-out connection: it runs inside the caller's
// transaction when there is one and opens none of its own.
//
// Values are always bound. A std::vector argument binds one parameter per
// element, in order (for the "IN (?, ?, …)" lists of sqldb::in_list); a
// ColumnValues argument binds its values in order (after insert_sql or
// set_sql).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/sql/connection.h"
#include "engine/src/storage/sqldb/db_error.h"
#include "engine/src/storage/sqldb/models.h"

namespace vlim {

class ConversationType;
class EngineContext;
struct MessageBox;

namespace sqldb {

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <class T>
common::sql::SqlResult<void> bind_one(common::sql::Statement& stmt, int& index, const T& value) {
  if constexpr (std::is_same_v<T, ColumnValues>) {
    auto next = bind_values(stmt, value, index);
    if (!next) return std::unexpected(std::move(next.error()));
    index = *next;
    return {};
  } else if constexpr (IsVector<T>::value) {
    for (const auto& element : value) {
      if (auto bound = bind_one(stmt, index, element); !bound) return bound;
    }
    return {};
  } else if constexpr (IsVariant<T>::value) {
    return std::visit([&](const auto& v) { return bind_one(stmt, index, v); }, value);
  } else {
    return stmt.bind(index++, value);
  }
}

}  // namespace detail

// A look at the cut of the work under way, for loops over a page's rows
// that convert between statements: Cut once the work's login has ended.
inline DbResult<void> look_at_cut(const common::sql::Connection& conn) {
  if (conn.is_cut()) return std::unexpected(DbError::of(DbError::Kind::Cut));
  return {};
}

// Parameters collected while a statement is built clause by clause.
using SqlValue = std::variant<std::int64_t, std::string>;
using SqlValues = std::vector<SqlValue>;

// A statement of the connection's cache with `args` bound from parameter 1.
template <class... Args>
DbResult<common::sql::CachedStatement> prepare_bound(common::sql::Connection& conn,
                                                     std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db_error_from_sql(stmt.error()));
  if constexpr (sizeof...(Args) > 0) {
    int index = 1;
    common::sql::SqlResult<void> bound;
    ((bound = bound ? detail::bind_one(**stmt, index, args) : bound), ...);
    if (!bound) return std::unexpected(db_error_from_sql(bound.error()));
  }
  return std::move(*stmt);
}

// Runs a statement to its end; the number of rows it changed.
template <class... Args>
DbResult<std::int64_t> exec(common::sql::Connection& conn, std::string_view sql,
                            const Args&... args) {
  auto stmt = prepare_bound(conn, sql, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto changed = (*stmt)->run();
  if (!changed) return std::unexpected(db_error_from_sql(changed.error()));
  return *changed;
}

// Reads one row of a statement as Row: a record type (one with read()), a
// tuple of column types, or a single column type.
template <class Row>
struct RowReader {
  static common::sql::SqlResult<Row> read(const common::sql::Statement& stmt) {
    if constexpr (requires { Row::read(stmt, 0); }) {
      return Row::read(stmt, 0);
    } else {
      return stmt.get<Row>(0);
    }
  }
};
template <class... C>
struct RowReader<std::tuple<C...>> {
  static common::sql::SqlResult<std::tuple<C...>> read(const common::sql::Statement& stmt) {
    return stmt.row<C...>();
  }
};

// The first row, or none when there is none.
template <class Row, class... Args>
DbResult<std::optional<Row>> query_first(common::sql::Connection& conn, std::string_view sql,
                                         const Args&... args) {
  auto stmt = prepare_bound(conn, sql, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto more = (*stmt)->step();
  if (!more) return std::unexpected(db_error_from_sql(more.error()));
  if (!*more) return std::optional<Row>();
  auto row = RowReader<Row>::read(**stmt);
  if (!row) return std::unexpected(db_error_from_sql(row.error()));
  return std::optional<Row>(std::move(*row));
}

// Every row, in the order the statement yields them.
template <class Row, class... Args>
DbResult<std::vector<Row>> query_rows(common::sql::Connection& conn, std::string_view sql,
                                      const Args&... args) {
  auto stmt = prepare_bound(conn, sql, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<Row> rows;
  while (true) {
    auto more = (*stmt)->step();
    if (!more) return std::unexpected(db_error_from_sql(more.error()));
    if (!*more) break;
    auto row = RowReader<Row>::read(**stmt);
    if (!row) return std::unexpected(db_error_from_sql(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// The key of one conversation as statements bind it: type number, target
// id, channel id (the empty text for none).
struct ConvKey {
  std::int32_t type = 0;
  std::string target_id;
  std::string channel_id;

  [[nodiscard]] static ConvKey of(const ConversationType& type, std::string_view target_id,
                                  std::string_view channel_id);
  // The key of a message row.
  [[nodiscard]] static ConvKey of(const TableMessageInsert& row);

  bool operator==(const ConvKey&) const = default;
};

struct ConvKeyHash {
  [[nodiscard]] std::size_t operator()(const ConvKey& key) const noexcept;
};

// The numbers of conversation types as statements bind them (a type not
// supported yet keeps the number it carries).
[[nodiscard]] std::vector<std::int32_t> conversation_type_numbers(
    const std::vector<ConversationType>& types);

// "`vlt_message`.`column`" and "`vlt_conversation`.`column`".
[[nodiscard]] std::string message_column(std::string_view column);
[[nodiscard]] std::string conv_column(std::string_view column);

// "`t`.`category_id` = ? AND `t`.`target_id` = ? AND `t`.`channel_id` = ?",
// bound with key.type, key.target_id, key.channel_id in that order.
[[nodiscard]] std::string key_condition(std::string_view table);
// The same condition kept out of the index choice (a unary plus on each
// column): for look-ups that another index narrows to a few rows, where the
// conversation index would walk every message of the conversation.
[[nodiscard]] std::string key_filter(std::string_view table);
// The same on `vlt_user`, whose target column is `user_id`.
[[nodiscard]] std::string user_key_condition();

// Column `column` of the current row as T, a NULL as `fallback`: the
// column's default, for the older generation's nullable columns. None when
// the column holds a value T cannot take (or there is no such column).
template <class T>
[[nodiscard]] std::optional<T> read_or_default(const common::sql::Statement& stmt, int column,
                                               T fallback) {
  if (column < 0 || column >= stmt.column_count()) return std::nullopt;
  if (stmt.is_null(column)) return fallback;
  auto value = stmt.get<T>(column);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Column `column` into `field` as read_or_default reads it, a NULL as the
// field's value (its column's default); a value the field cannot take leaves
// the field as it is and adds `name` to `unreadable`.
template <class T>
void read_field_or_default(const common::sql::Statement& stmt, int column, std::string_view name,
                           T& field, std::vector<std::string_view>& unreadable) {
  if (auto value = read_or_default(stmt, column, field)) {
    field = std::move(*value);
  } else {
    unreadable.push_back(name);
  }
}

// "SELECT <whole row of Record> FROM `table` WHERE <where>".
template <class Record>
[[nodiscard]] std::string select_records(std::string_view where) {
  std::string out = "SELECT " + select_columns<Record>() + " FROM `";
  out += Record::kTable;
  out += "` WHERE ";
  out += where;
  return out;
}

// The message rows of `ids` (those stored), by id. The ids are read a
// slice per statement, well inside SQLite's limit on bound parameters.
[[nodiscard]] DbResult<std::unordered_map<std::int64_t, TableMessage>> select_messages_by_ids(
    common::sql::Connection& conn, const std::vector<std::int64_t>& ids);

// Moves the row of `id` out of `rows`; none when it is not there (any more).
[[nodiscard]] std::optional<TableMessage> take_message(
    std::unordered_map<std::int64_t, TableMessage>& rows, std::int64_t id);

// The messages of stored rows, in the rows' order.
[[nodiscard]] std::vector<MessageBox> to_messages(const EngineContext& engine,
                                                  const std::vector<TableMessage>& rows);

// Stores a message row; the new row's id.
[[nodiscard]] DbResult<std::int64_t> insert_message_row(common::sql::Connection& conn,
                                                        const TableMessageInsert& row);

// The local id of a stored message: one with client id `msg_cuid` in the
// conversation of `key`, or one with server uid `msg_uid` anywhere; none
// when neither is given.
[[nodiscard]] DbResult<std::optional<std::int64_t>> find_stored_message_id(
    common::sql::Connection& conn, const ConvKey& key, std::string_view msg_uid,
    std::int64_t msg_cuid);

// The local id of the user's own (sent) message with client id `msg_cuid`
// in the conversation of `key`; none for a client id of 0. A client id is
// chosen by each sender's device, so only these three together name the
// user's own message.
[[nodiscard]] DbResult<std::optional<std::int64_t>> find_sent_message_id(
    common::sql::Connection& conn, const ConvKey& key, std::int64_t msg_cuid);

// Gives the user's own message with client id `msg_cuid` in the conversation
// of `key`, stored without a server uid, the uid `msg_uid` and the server's
// send time `send_time`; whether a row took them. Nothing for a client id of
// 0 or an empty uid.
[[nodiscard]] DbResult<bool> fill_sent_message_uid(common::sql::Connection& conn,
                                                   const ConvKey& key, std::int64_t msg_cuid,
                                                   std::string_view msg_uid,
                                                   std::int64_t send_time);

// Sets the sent status of this user's own (sent) message `id` of `key`;
// SENDING enters the journal, any other leaves it. Whether there was one: a
// row of another conversation, a received message or no row is left alone.
[[nodiscard]] DbResult<bool> set_own_sent_status_row(common::sql::Connection& conn,
                                                     const ConvKey& key, std::int64_t id,
                                                     std::int16_t status);
// The same, and with it what a send of that message again gives its row
// (the expansion, whether it may have one, and the content text), as a
// send again while connected rewrites it.
[[nodiscard]] DbResult<bool> rewrite_own_sent_row(common::sql::Connection& conn, const ConvKey& key,
                                                  std::int64_t id, std::int16_t status,
                                                  bool ext_supported, std::string_view ext_msg,
                                                  std::string_view content);

// Adds `id` to the journal of messages whose sending has started. Journal
// statements never fail an operation: their errors are dropped.
void journal_add(common::sql::Connection& conn, std::int64_t id);
void journal_remove(common::sql::Connection& conn, std::int64_t id);

// The sends whose answer is recorded while their id is still in the
// journal. An entry of a send that is no longer SENDING marks nothing failed
// at an open, whose repair removes it: the id leaves the journal with the
// next write that journals a send, on a page that write changes anyway,
// instead of costing the answer's write a page of its own. Shared by the
// database's jobs.
class AnsweredSends {
 public:
  void add(std::int64_t id);
  [[nodiscard]] std::vector<std::int64_t> ids() const;
  // Forgets `ids`, whose entries have left the journal.
  void forget(const std::vector<std::int64_t>& ids);

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> ids_;
};

// The ids as a JSON array, for `IN (SELECT value FROM json_each(?))`: one
// bound value whatever their number.
[[nodiscard]] std::string id_array(const std::vector<std::int64_t>& ids);

// Removes the journal entries of `ids` whose send is no longer SENDING (a
// send started again keeps its entry); its error is dropped, as for every
// journal statement.
void journal_remove_answered(common::sql::Connection& conn, const std::vector<std::int64_t>& ids);
// In a write that journals a send: removes the entries of the answered
// sends, and gives their ids, which the caller forgets (AnsweredSends::forget)
// once the write has committed.
[[nodiscard]] std::vector<std::int64_t> sweep_answered(common::sql::Connection& conn,
                                                       const AnsweredSends& answered);

// Conversation records.

[[nodiscard]] DbResult<std::optional<TableConversation>> select_conversation_table(
    common::sql::Connection& conn, const ConvKey& key);

// Creates the conversation's row, or on a row already there replaces its
// latest message, last time, three counters and first unread time. The
// latest message is the newest one stored (by send time, then by id); pin
// and level come from the target's settings row.
DbResult<void> insert_conversation_table(common::sql::Connection& conn, const ConvKey& key,
                                         std::int64_t last_time, std::int64_t latest_msg_id,
                                         std::string_view title, std::int32_t unread_count,
                                         std::int32_t mention_count, std::int32_t mention_me_count,
                                         std::int32_t channel_type, std::int64_t first_unread_time,
                                         std::int64_t now);

// Updates the row when there is one (update_conversation_time with option 8),
// else creates it; with `check_public_service`, a public-service or push
// conversation without its account row gets no row and its messages are
// marked read instead.
DbResult<void> insert_or_update_conversation(
    common::sql::Connection& conn, const ConvKey& key, std::int64_t last_time,
    std::int64_t latest_msg_id, std::string_view title, std::int32_t unread_count,
    std::int32_t mention_count, std::int32_t mention_me_count, std::int32_t channel_type,
    std::int64_t first_unread_time, bool check_public_service, std::int64_t now);

// Bit 3 of the option word of update_conversation_time: a stored row at
// least as new as the given time keeps its last time.
inline constexpr std::uint32_t kKeepNewerLatest = 8;
// A recall notice never displaces a stored latest message.
inline constexpr std::string_view kRecallNoticeObjectName = "VL:RcNtf";

// Moves the last time, adds the increments (which may be negative) to
// unread and mention counts. The latest message is the newest one stored
// (the given one without any), and the last time no earlier than its send
// time. Never creates a row.
DbResult<void> update_conversation_time(common::sql::Connection& conn, const ConvKey& key,
                                        std::int64_t latest_msg_id, std::int64_t time,
                                        std::int32_t unread_increment,
                                        std::int32_t mention_increment, std::uint32_t option,
                                        std::string_view object_name);

// Sets the latest message id and, for an id of 1 or more, the last time.
// Ultra-group conversations are left alone.
DbResult<void> set_message_latest_id(common::sql::Connection& conn, const ConvKey& key,
                                     std::int64_t latest_msg_id, std::int64_t last_time);

// (id, send time) of the conversation's newest message, or (0, 0).
[[nodiscard]] DbResult<std::pair<std::int64_t, std::int64_t>> get_message_latest_id_and_last_time(
    common::sql::Connection& conn, const ConvKey& key);

// After a write that moved a conversation's last time: its latest message
// becomes its newest stored one, and its last time no earlier than that
// message's send time. Nothing changes without a stored message or a row.
DbResult<void> latest_is_newest(common::sql::Connection& conn, const ConvKey& key);

// Marks every message of the conversation sent at `send_time_bound` or later
// read; the conversation's counters are the caller's.
DbResult<void> update_message_status(common::sql::Connection& conn, const ConvKey& key,
                                     std::int64_t send_time_bound);

// Message lookup.

// The newest send time of the conversation's messages: selector 0 only
// those not yet sent, 1 only received ones, any other value all.
[[nodiscard]] DbResult<std::optional<std::int64_t>> get_message_max_time(
    common::sql::Connection& conn, const ConvKey& key, int selector);

// Unread counts.

// The stored unread count or read time of a conversation; none without a
// row.
[[nodiscard]] DbResult<std::optional<std::int32_t>> get_conv_unread_count(
    common::sql::Connection& conn, const ConvKey& key);
[[nodiscard]] DbResult<std::optional<std::int64_t>> get_conv_read_time(
    common::sql::Connection& conn, const ConvKey& key);
// A count change above 0 lowers the unread count by it (at most to 0, and
// not at all from 0) and the mention counters by the decrements (never
// below 0); below 1 it raises the unread count by one. No row: no change.
DbResult<void> set_unread_by_value(common::sql::Connection& conn, const ConvKey& key,
                                   std::int32_t change, std::int32_t mention_decrement,
                                   std::int32_t mentions_me_decrement);
// Moves the conversation's counters after a message's read state was
// rewritten and its mention marks cleared: `before` is its row as stored
// before, `counts_now` whether it counts as unread now. A message that stops
// counting takes one unread and its marks with it, one that starts again
// adds one unread, one that goes on counting takes its marks (the mention
// counters never go below 0).
DbResult<void> follow_read_change(common::sql::Connection& conn, const TableMessage& before,
                                  bool counts_now);
// Sets message `id`'s received-status bits (nothing without a row) and
// clears its mention marks. Its read bit decides whether it counts as
// unread: a received message of a kind that counts (the engine's types
// tell a notice, which never counts) counts while the bit is clear; the
// counters follow.
DbResult<void> set_received_bits(common::sql::Connection& conn, const EngineContext& engine,
                                 std::int64_t id, std::int16_t bits);

// What the conversation's stored messages add to its counters, counted
// again: the received ones that still count as unread, and those of them
// that mention the user (the counters always equal this count).
[[nodiscard]] DbResult<std::pair<std::int32_t, std::int32_t>> count_unread_and_mentions(
    common::sql::Connection& conn, const ConvKey& key);

// Message deletion: the recipient rows of directed messages.
DbResult<void> delete_message_directed_users_by_id(common::sql::Connection& conn,
                                                   const std::vector<std::int64_t>& ids);
DbResult<void> delete_message_directed_users_by_uid(common::sql::Connection& conn,
                                                    const std::vector<std::string>& uids);
DbResult<void> delete_message_directed_users_by_conv(common::sql::Connection& conn,
                                                     const ConvKey& key);
// Every message and conversation row of the conversation types numbered
// `types`; the number of conversation rows removed.
DbResult<std::uint64_t> remove_types(common::sql::Connection& conn,
                                     const std::vector<std::int32_t>& types);

// Pin status: creates the conversation's row pinned (latest message the
// newest stored one; last time the later of its send time and `time`, or
// `now` when both are 0) unless a row exists. The number of rows inserted.
[[nodiscard]] DbResult<std::optional<std::uint64_t>> add_conversation_for_pin_status(
    common::sql::Connection& conn, const ConvKey& key, std::int64_t time, std::int64_t now);

// Conversation lists.

// Pairs every row with its latest message row (none when not stored), in
// the rows' order.
[[nodiscard]] DbResult<std::vector<ConversationEntry>> create_conversation_vec(
    common::sql::Connection& conn, std::vector<TableConversation> rows);

}  // namespace sqldb
}  // namespace vlim
