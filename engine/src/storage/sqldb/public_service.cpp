// Public-service accounts, kept as vlt_user rows of their conversation type
// (7 app public service, 8 public service), and the clean-up of the
// conversations and messages of accounts the server no longer lists.

#include <tuple>
#include <vector>

#include "common/forever.h"
#include "common/sql/connection.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/sql_build.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

namespace {

namespace sql = common::sql;

// The type whose accounts the reads list.
constexpr std::int32_t kAppPublicService = 7;

// Qualifies the column with its table, which the join in orphans needs: category_id exists on both
// sides there and would be ambiguous alone.
std::string user_column(std::string_view column) {
  return sqldb::qualified(kTableUser, column);
}

// Inserts the account or, when its key is already stored, overwrites just the four columns of the
// second list. The key columns are those of vlt_user's primary key; SQLite accepts a conflict
// target only if a unique constraint covers exactly those columns. The same `values` supplies both
// the column list and the bound parameters, so the two can't drift apart.
DbResult<void> upsert_account(sql::Connection& conn, const TableUser& account) {
  sqldb::ColumnValues values;
  account.values(values);
  // A stored account keeps its no-disturb level, pin state and the rest.
  const std::string text =
      sqldb::upsert_sql(kTableUser, values, {"category_id", "user_id", "channel_id"},
                        {"user_name", "portrait_url", "update_time", "user_settings"});
  if (auto ran = sqldb::exec(conn, text, values); !ran) return std::unexpected(ran.error());
  return {};
}

// Accounts whose type is in `types`, the latest update first, at most
// `limit` of them (0: all); `id` narrows to one account.
DbResult<std::vector<TableUser>> select_accounts(sql::Connection& conn,
                                                 const std::vector<std::int32_t>& types,
                                                 const std::optional<std::string>& id,
                                                 std::int64_t limit) {
  // The text and the parameters are built in parallel. For types {7}, id "a" and limit 1 the text
  // asks for the type, then the user id, then the limit, and the parameters are 7, "a", 1.
  std::string text = "SELECT " + select_columns<TableUser>() + " FROM `vlt_user` WHERE " +
                     sqldb::in_list(kTableUser, "category_id", types.size());
  if (id) text += " AND " + user_column("user_id") + " = ?";
  text += " ORDER BY " + user_column("update_time") + " DESC";
  // Limit 0 has to leave the clause out: in SQLite, LIMIT 0 returns no rows instead of all of
  // them.
  if (limit > 0) text += " LIMIT ?";
  // Parameters are bound by position, so this order must follow the order of the placeholders
  // above. A new condition needs its value added at the matching place.
  sqldb::SqlValues params(types.begin(), types.end());
  if (id) params.emplace_back(*id);
  if (limit > 0) params.emplace_back(limit);
  return sqldb::query_rows<TableUser>(conn, text, params);
}

// Keeps "no such account" apart from failure: an empty result is a success holding nullopt, and an
// error is passed on.
DbResult<std::optional<TableUser>> first_account(DbResult<std::vector<TableUser>> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

using TargetOfType = std::tuple<std::string, std::int32_t>;

// (target, type) of every row of `table` of the given types whose target
// has no account row of its type; a failed look-up finds none.
std::vector<TargetOfType> orphans(sql::Connection& conn, std::string_view table,
                                  const std::vector<std::int32_t>& types) {
  // The outer join keeps rows without a matching account and fills the account columns with NULL.
  // As vlt_user.user_id is NOT NULL, a NULL there can only mean no match. The type is part of the
  // match: a conversation ("a", 7) is an orphan even if an account ("a", 8) exists. The channel is
  // not, so an account row under any channel keeps the target.
  const auto col = [&](std::string_view column) { return sqldb::qualified(table, column); };
  // One pair per target is enough: the delete of a pair takes every row of
  // that target and type.
  const std::string text = "SELECT DISTINCT " + col("target_id") + ", " + col("category_id") +
                           " FROM `" + std::string(table) + "` LEFT OUTER JOIN `vlt_user` ON " +
                           col("target_id") + " = " + user_column("user_id") + " AND " +
                           col("category_id") + " = " + user_column("category_id") + " WHERE " +
                           sqldb::in_list(table, "category_id", types.size()) + " AND " +
                           user_column("user_id") + " IS NULL";
  auto rows = sqldb::query_rows<TargetOfType>(conn, text, types);
  // An empty list makes delete_targets do nothing and succeed, so the caller carries on.
  return rows ? std::move(*rows) : std::vector<TargetOfType>();
}

DbResult<void> delete_targets(sql::Connection& conn, std::string_view table,
                              const std::vector<TargetOfType>& targets) {
  // One text serves every pair, since only the bound values change. A table name can't be a bound
  // parameter, so it is written into the text; the callers pass the table constants.
  const std::string text = "DELETE FROM `" + std::string(table) + "` WHERE " +
                           sqldb::qualified(table, "category_id") + " = ? AND " +
                           sqldb::qualified(table, "target_id") + " = ?";
  for (const auto& [target, type] : targets) {
    // The type is bound first, as in the WHERE clause, though the tuple holds the target first.
    if (auto ran = conn.execute(text, type, target); !ran) {
      return std::unexpected(db_error_from_sql(ran.error()));
    }
  }
  return {};
}

// Stores the accounts in list order and stops at the first failure. If a key occurs twice, the
// later entry's name, portrait, time and settings win. An empty list succeeds without a statement.
DbResult<void> upsert_accounts(sql::Connection& conn, const std::vector<TableUser>& accounts) {
  for (const auto& account : accounts) {
    if (auto stored = upsert_account(conn, account); !stored) return stored;
  }
  return {};
}

// Removes the accounts alone; conversations and messages stay until delete_orphans runs.
DbResult<void> delete_accounts(sql::Connection& conn, const std::vector<std::int32_t>& types) {
  const std::string text =
      "DELETE FROM `vlt_user` WHERE " + sqldb::in_list(kTableUser, "category_id", types.size());
  if (auto ran = sqldb::exec(conn, text, types); !ran) return std::unexpected(ran.error());
  return {};
}

// The conversations and messages of the types whose account is gone.
DbResult<void> delete_orphans(sql::Connection& conn, const std::vector<std::int32_t>& types) {
  // Conversations go before the messages are looked up.
  const auto conversations = orphans(conn, kTableConversation, types);
  if (auto deleted = delete_targets(conn, kTableConversation, conversations); !deleted) {
    return deleted;
  }
  // Looked up separately because messages can outlast their conversation row: a target found here
  // need not have been in the first list.
  const auto messages = orphans(conn, kTableMessage, types);
  return delete_targets(conn, kTableMessage, messages);
}

}  // namespace

asio::awaitable<DbResult<void>> DbSqlite::insert_public_services(
    std::vector<TableUser> accounts) const {
  // The job owns the list, so nothing of the caller's has to live until it runs. One transaction
  // covers the whole list.
  return submit<void>([accounts = std::move(accounts)](sql::Connection& conn) {
    return db_transaction(conn, [&] { return upsert_accounts(conn, accounts); });
  });
}

asio::awaitable<DbResult<std::optional<TableUser>>> DbSqlite::get_public_service(
    std::string_view id) const {
  // This is a plain function that hands back submit's awaitable, so the view's text may be gone
  // when the job runs; the capture takes a copy.
  return submit<std::optional<TableUser>>([id = std::string(id)](sql::Connection& conn) {
    // An id stored only under type 8 is not found here, as the look-up is limited to type 7.
    return first_account(select_accounts(conn, {kAppPublicService}, id, 1));
  });
}

asio::awaitable<DbResult<bool>> DbSqlite::is_public_service_exist(std::int32_t conv_type,
                                                                  std::string_view id) const {
  return submit<bool>([conv_type, id = std::string(id)](sql::Connection& conn) -> DbResult<bool> {
    // Built on the first call and reused by later ones. Unlike get_public_service, the type is a
    // parameter, so either kind of account can be asked for.
    static const std::string& text = common::forever<std::string>(
        "SELECT " + user_column("user_id") + " FROM `vlt_user` WHERE " +
        user_column("category_id") + " = ? AND " + user_column("user_id") + " = ? LIMIT 1");
    auto found = conn.query_optional<std::string>(text, conv_type, id);
    // A failed query is returned as an error, never as false, so false means the account is not
    // stored.
    if (!found) return std::unexpected(db_error_from_sql(found.error()));
    return found->has_value();
  });
}

asio::awaitable<DbResult<std::optional<TableUser>>> DbSqlite::get_latest_public_service(
    std::vector<std::int32_t> conv_types) const {
  return submit<std::optional<TableUser>>([types = std::move(conv_types)](sql::Connection& conn) {
    // The latest update across all the given types wins; between equal update times the order is
    // not fixed.
    return first_account(select_accounts(conn, types, std::nullopt, 1));
  });
}

asio::awaitable<DbResult<std::vector<TableUser>>> DbSqlite::get_all_public_services() const {
  return submit<std::vector<TableUser>>([](sql::Connection& conn) {
    return select_accounts(conn, {kAppPublicService}, std::nullopt, 0);
  });
}

asio::awaitable<DbResult<void>> DbSqlite::clear_public_services(
    const std::vector<ConversationType>& conv_types) const {
  // The types are turned into numbers while the capture is built, before the job runs, so the
  // caller's vector need not outlive this call.
  return submit<void>([types = sqldb::conversation_type_numbers(conv_types)](
                          sql::Connection& conn) { return delete_accounts(conn, types); });
}

asio::awaitable<DbResult<void>> DbSqlite::delete_invalid_public_service_data(
    const std::vector<ConversationType>& conv_types) const {
  return submit<void>(
      [types = sqldb::conversation_type_numbers(conv_types)](sql::Connection& conn) {
        return db_transaction(conn, [&] { return delete_orphans(conn, types); });
      });
}

asio::awaitable<DbResult<void>> DbSqlite::sync_public_services(
    const std::vector<ConversationType>& conv_types, std::vector<TableUser> accounts,
    bool replace) const {
  return submit<void>([types = sqldb::conversation_type_numbers(conv_types),
                       accounts = std::move(accounts), replace](sql::Connection& conn) {
    // Clearing, storing and the orphan clean-up share one transaction, so the moment when the old
    // accounts are gone and the new ones not yet stored stays inside it.
    return db_transaction(conn, [&]() -> DbResult<void> {
      if (replace) {
        if (auto cleared = delete_accounts(conn, types); !cleared) return cleared;
      }
      if (auto stored = upsert_accounts(conn, accounts); !stored) return stored;
      // Has to come after the upserts: run earlier, it would see no accounts of these types and
      // take every conversation and message of them. With type 7 holding "a" and "b" and a new
      // list of only "a", the data of "b" goes and that of "a" stays.
      if (replace) return delete_orphans(conn, types);
      return {};
    });
  });
}

}  // namespace vlim
