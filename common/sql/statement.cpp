/*
 * Runs prepared statements and turns SQLite's result codes and column types into SqlResult values.
 * Errors from binding and stepping go through error_of, while reads that do not match the stored
 * type become Unreadable errors naming the column.
 */
#include "common/sql/statement.h"

namespace vlim::common::sql {

namespace {

SqlError error_of(sqlite3_stmt* stmt, int rc) {
  sqlite3* db = sqlite3_db_handle(stmt);
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The connection's code is used only when its low byte, the primary code, agrees with rc: 2067 &
  // 0xff is 19, so it refines an rc of 19. Otherwise it belongs to another call and rc is kept.
  return SqlError::sqlite((code & 0xff) == (rc & 0xff) ? code : rc, message);
}

}  // namespace

SqlResult<void> Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE) {
    return std::unexpected(
        SqlError::sqlite(rc, "bind index out of range for: " + std::string(sql())));
  }
  return std::unexpected(error_of(stmt_, rc));
}

SqlResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqlError error = error_of(stmt_, rc);
  // Comes after the error is captured, and ends the failed run so the statement can be stepped
  // again.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

SqlResult<std::int64_t> Statement::run() {
  while (true) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  // SQLite counts the latest completed INSERT, UPDATE or DELETE, so a statement of another kind
  // yields an earlier one's count.
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

SqlError Statement::column_error(int column, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  static constexpr const char* kTypes[] = {"?", "an integer", "a real", "text", "a blob", "NULL"};
  const int type = sqlite3_column_type(stmt_, column);
  return SqlError::of(SqlError::Kind::Unreadable,
                      std::string("column ") + (name != nullptr ? name : "?") + " holds " +
                          kTypes[type >= 1 && type <= 5 ? type : 0] + ", not " + wanted);
}

SqlError Statement::no_column(int column) {
  return SqlError::of(SqlError::Kind::Unreadable,
                      "no column " + std::to_string(column) + " in the row");
}

SqlResult<std::int64_t> Statement::get_int64(int column) const {
  // Checked first because SQLite would otherwise convert silently, reading the text 'abc' as 0.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return std::unexpected(column_error(column, "an integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

}  // namespace vlim::common::sql
