// The user's settings as the server keeps them: items in vlt_setting, keyed
// by (target, conversation type, key), and the settings version of the
// database's user in vlt_setting_version.

#include "common/forever.h"
#include "common/sql/connection.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/sql_build.h"

namespace vlim {

namespace {

namespace sql = common::sql;

std::string setting_column(std::string_view column) {
  return sqldb::qualified(kTableSetting, column);
}

// The condition on one item's key, in statement order.
const std::string& item_condition() {
  // The text is built on the first call and reused after that. Its placeholders stand in the order
  // category_id, target_id, key, so a caller binds the conversation type before the target, the
  // reverse of the parameter order used by the functions here. Changing the order means changing
  // each statement that appends this text.
  static const std::string& text = common::forever<std::string>(
      setting_column("category_id") + " = ? AND " + setting_column("target_id") + " = ? AND " +
      setting_column("key") + " = ?");
  return text;
}

// The item fills one list of column values, which serves both to build the text and to bind it, so
// columns and parameters cannot drift apart. The key columns name the conflict; value, version and
// status are what a repeated key replaces.
DbResult<void> upsert_setting(sql::Connection& conn, const TableUserSetting& item) {
  sqldb::ColumnValues values;
  item.values(values);
  const std::string text = sqldb::upsert_sql(
      kTableSetting, values, {"category_id", "target_id", "key"}, {"value", "version", "status"});
  if (auto ran = sqldb::exec(conn, text, values); !ran) return std::unexpected(ran.error());
  return {};
}

DbResult<void> upsert_settings_version(sql::Connection& conn, std::string_view user_id,
                                       std::int64_t version) {
  // The new version replaces the stored one without a comparison: writing 7 over 9 leaves 7, so
  // the order of calls decides what remains. The conflict clause needs a unique constraint on
  // target_id, which here holds the user's id.
  static constexpr std::string_view text =
      "INSERT INTO `vlt_setting_version` (`target_id`, `version`) VALUES (?, ?) "
      "ON CONFLICT (`target_id`) DO UPDATE SET `version` = excluded.`version`";
  if (auto ran = conn.execute(text, user_id, version); !ran) {
    return std::unexpected(db_error_from_sql(ran.error()));
  }
  return {};
}

// The number of deleted rows is not looked at, so removing an item that does not exist succeeds.
// The settings version stays as it was.
DbResult<void> remove_setting(sql::Connection& conn, std::string_view target_id,
                              std::int32_t conv_type, std::string_view key) {
  static const std::string& text =
      common::forever<std::string>("DELETE FROM `vlt_setting` WHERE " + item_condition());
  if (auto ran = conn.execute(text, conv_type, target_id, key); !ran) {
    return std::unexpected(db_error_from_sql(ran.error()));
  }
  return {};
}

DbResult<std::optional<std::int64_t>> settings_version(sql::Connection& conn,
                                                       std::string_view user_id) {
  static const std::string& stored_text = common::forever<std::string>(
      "SELECT " + sqldb::qualified(kTableSettingVersion, "version") +
      " FROM `vlt_setting_version` WHERE " + sqldb::qualified(kTableSettingVersion, "target_id") +
      " = ? LIMIT 1");
  // Two layers: the outer result tells whether the query ran, the inner optional whether a row was
  // found.
  auto stored = conn.query_optional<std::int64_t>(stored_text, user_id);
  if (!stored) return std::unexpected(db_error_from_sql(stored.error()));
  // A stored version of zero or below counts as none. With 0 stored and items at versions 4 and 9,
  // the answer is 9.
  if (*stored && **stored > 0) return *stored;
  // Without a usable version of its own, the newest item tells.
  static const std::string& newest_text = common::forever<std::string>(
      "SELECT " + setting_column("version") + " FROM `vlt_setting` ORDER BY " +
      setting_column("version") + " DESC LIMIT 1");
  // This query takes no user id: it looks at the items of every target and conversation type.
  auto newest = conn.query_optional<std::int64_t>(newest_text);
  if (!newest) return std::unexpected(db_error_from_sql(newest.error()));
  // Empty when there are no items at all, which is not an error.
  return *newest;
}

}  // namespace

asio::awaitable<DbResult<void>> DbSqlite::insert_user_setting(
    std::string_view target_id, std::int32_t conv_type, std::string_view key,
    std::string_view value, std::int64_t version, std::int16_t status) const {
  // This function is not itself a coroutine, so the views are copied during the call and need not
  // outlive it, even if the job runs later.
  TableUserSetting item{std::string(target_id), conv_type, std::string(key),
                        std::string(value),     version,   status};
  // Two commits: an item whose version cannot be recorded stays written.
  return submit<void>(
      [item = std::move(item), user_id = user_id_](sql::Connection& conn) -> DbResult<void> {
        if (auto stored = upsert_setting(conn, item); !stored) return stored;
        // An error from here reaches the caller although the item is already stored.
        return upsert_settings_version(conn, user_id, item.version);
      });
}

asio::awaitable<DbResult<void>> DbSqlite::apply_user_settings(
    std::vector<UserSettingChange> changes) const {
  return submit<void>([changes = std::move(changes), user_id = user_id_](sql::Connection& conn) {
    // The whole list runs in one transaction, in list order; the first failure ends the loop and
    // its error is handed to the transaction. An empty list runs no statement of its own.
    return db_transaction(conn, [&]() -> DbResult<void> {
      for (const auto& change : changes) {
        const TableUserSetting& item = change.item;
        if (change.remove) {
          if (auto removed = remove_setting(conn, item.target_id, item.conv_type, item.key);
              !removed) {
            return removed;
          }
          // A removal records no version: storing an item at 7 and then removing one at 8 leaves
          // 7.
          continue;
        }
        if (auto stored = upsert_setting(conn, item); !stored) return stored;
        // Recorded after each stored item, so the last one stored in the list decides.
        if (auto versioned = upsert_settings_version(conn, user_id, item.version); !versioned) {
          return versioned;
        }
      }
      return {};
    });
  });
}

asio::awaitable<DbResult<void>> DbSqlite::delete_user_setting(std::string_view target_id,
                                                              std::int32_t conv_type,
                                                              std::string_view key) const {
  return submit<void>(
      [target = std::string(target_id), conv_type, key = std::string(key)](sql::Connection& conn) {
        return remove_setting(conn, target, conv_type, key);
      });
}

// A missing item gives an empty optional, a failed query an error. The item's status is not read,
// so a value is returned whatever its status.
asio::awaitable<DbResult<std::optional<std::string>>> DbSqlite::get_user_setting(
    std::string_view target_id, std::int32_t conv_type, std::string_view key) const {
  using R = std::optional<std::string>;
  return submit<R>([target = std::string(target_id), conv_type,
                    key = std::string(key)](sql::Connection& conn) -> DbResult<R> {
    static const std::string& text =
        common::forever<std::string>("SELECT " + setting_column("value") +
                                     " FROM `vlt_setting` WHERE " + item_condition() + " LIMIT 1");
    auto value = conn.query_optional<std::string>(text, conv_type, target, key);
    if (!value) return std::unexpected(db_error_from_sql(value.error()));
    return std::move(*value);
  });
}

asio::awaitable<DbResult<std::optional<std::int64_t>>> DbSqlite::get_user_setting_version(
    std::string_view user_id) const {
  // The id asked for is the parameter, not the database's own user_id_; an id without a usable
  // version row gets the newest item's version.
  return submit<std::optional<std::int64_t>>(
      [user_id = std::string(user_id)](sql::Connection& conn) {
        return settings_version(conn, user_id);
      });
}

}  // namespace vlim
