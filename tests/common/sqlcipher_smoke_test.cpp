// The amalgamation is built with the codec and the flags the stores rely on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

// Runs one statement and returns the first column of its first row. No row, a NULL value and a
// failed prepare all give an empty string; in the last case stmt stays null, which
// sqlite3_finalize accepts. The prepare check is an EXPECT because gtest's ASSERT macros need a
// function returning void.
std::string query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace

TEST(SqlCipherSmoke, KeyedDatabaseWithReturningAndForeignKeys) {
  const vlim::test::TempDir dir;
  const auto path = dir.file("smoke.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA key = 'test-key';", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(query_text(db, "PRAGMA cipher_version;").empty());
    // Nothing here turns foreign keys on, so "1" has to come from the build's default.
    EXPECT_EQ(query_text(db, "PRAGMA foreign_keys;"), "1");
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    EXPECT_EQ(query_text(db, "INSERT INTO t(v) VALUES ('x') RETURNING id;"), "1");
    sqlite3_close(db);
  }
  {
    // Without the key the file cannot be read: it really is encrypted.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // sqlite3_open does not read the file header, so a missing key shows only at the first real
    // query.
    EXPECT_NE(sqlite3_exec(db, "SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
}
