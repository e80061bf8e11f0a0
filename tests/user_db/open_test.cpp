// Opening a user database: file, key, WAL, the current schema, status codes.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/sql/pool.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/storage/sqldb/schema.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using test::TestUserDb;
using Status = DatabaseStatus;

// Opens user databases through the fixture and checks what each open leaves behind: the tables and
// bookkeeping rows, the raw bytes of the file, and the reported status codes. Many tests use a
// first open only to make the file, close it, and then open it again under other conditions or
// read it without the fixture. Status codes pile up until a test takes them, so a test that cares
// about one open must take or count those of the opens before it. The schema is read over a
// separate connection, with the names sorted so that whole lists can be compared.
std::vector<std::string> names(common::sql::Connection& conn, std::string_view where) {
  return conn
      .query_all<std::string>("SELECT name FROM sqlite_master WHERE " + std::string(where) +
                              " ORDER BY name")
      .value();
}

std::vector<std::string> recorded_versions(common::sql::Connection& conn) {
  return conn.query_all<std::string>("SELECT version FROM __vlim_migrations ORDER BY version")
      .value();
}

// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened gives an
// empty string, not an error, so a comparison of two reads needs a check that the first one held
// something.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Puts the codes in enum order, so the tests check which codes came and how often, but not the
// order in which they arrived.
std::vector<Status> sorted(std::vector<Status> codes) {
  std::sort(codes.begin(), codes.end());
  return codes;
}

// The explicit length keeps the closing NUL, which is part of the header: 15 characters and the
// NUL make 16. Built from the bare literal, the view would stop at 15 and could never equal a
// 16-byte prefix.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

TEST(UserDbOpen, NewEncryptedFileHoldsExactlyTheCurrentSchema) {
  TestUserDb t;
  t.db();
  EXPECT_EQ(sorted(t.take_statuses()),
            (std::vector{Status::UpgradeStarted, Status::UpgradeFinished}));
  EXPECT_TRUE(t.logs().wait_for("P-db_migration-S", "database execution upgrade!"));

  auto conn = t.connect();
  EXPECT_EQ(names(conn, "type = 'table'"),
            (std::vector<std::string>{
                "__vlim_migrations", "sqlite_sequence", "vlt_conversation", "vlt_message",
                "vlt_message_directed_users", "vlt_message_tmp", "vlt_notify_level", "vlt_setting",
                "vlt_setting_version", "vlt_status", "vlt_status_version", "vlt_user"}));
  // SQLite makes the sqlite_autoindex_ entries itself for key and unique constraints; leaving them
  // out keeps the list to indexes created by name.
  EXPECT_EQ(names(conn, "type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'"),
            (std::vector<std::string>{"vlt_conv_category_id", "vlt_cuid", "vlt_host_uid", "vlt_mi",
                                      "vlt_msg_category_id", "vlt_send_time", "vlt_uid"}));
  EXPECT_EQ(names(conn, "type NOT IN ('table', 'index')"), std::vector<std::string>{});
  EXPECT_EQ(recorded_versions(conn),
            (std::vector<std::string>{"230809", "240709", "241106", "241206", "241224", "250301"}));
  EXPECT_EQ(conn.query_one<std::string>("PRAGMA journal_mode").value(), "wal");
  // The current set keeps its progress in the rows checked above and leaves user_version at 0. A
  // value above 0 would mark the file as one of the older generation at the next open.
  EXPECT_EQ(conn.query_one<std::int32_t>("PRAGMA user_version").value(), 0);
  EXPECT_NE(file_bytes(t.file()).substr(0, 16), kSqliteHeader);
}

TEST(UserDbOpen, ReopeningRunsNothing) {
  TestUserDb t;
  t.db();
  t.close();
  (void)t.take_statuses();
  auto again = t.open();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(t.take_statuses(), std::vector<Status>{});
  EXPECT_TRUE(t.logs().wait_for("P-db_migration-S", "database no need to upgrade!"));
}

TEST(UserDbOpen, WrongKeyFailsAndLeavesTheFileIntact) {
  TestUserDb t;
  t.db();
  t.close();
  // Taken after the close, so the bytes are those of a file at rest and a later difference can
  // only come from the refused open.
  const std::string before = file_bytes(t.file());
  ASSERT_FALSE(before.empty());

  t.options().app_key = "another-app";
  auto refused = t.open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DbError::Kind::OpenFailed);
  EXPECT_EQ(file_bytes(t.file()), before);
  EXPECT_EQ(t.take_statuses().size(), 2u);  // only those of the first open
}

// The key of every file users already have: the lower-case hex MD5 of the
// app key followed by the user id, handed to SQLCipher as the pragma's
// text. The expected text was computed outside this project
// (`printf 'app-7Qalice' | md5sum`), so a change of its form (upper case,
// raw bytes, another order) cannot pass by deriving it the same wrong way.
TEST(UserDbOpen, FileOpensWithTheKeyTextComputedElsewhere) {
  constexpr std::string_view kKeyText = "913e237f62daa7f6c484bfe617f3c3a6";
  TestUserDb t({.app_key = "app-7Q", .user_id = "alice"});
  t.db();
  t.close();

  // Reads the file through the bare SQLite API, so the project's own key derivation has no part in
  // the result. Setting a key does not test it: a wrong one shows only when the first page is
  // read, at the prepare or the step. Such a failure gives no value, which differs from 0, a
  // readable file without the table.
  const auto tables_with_key = [&](std::string_view key) -> std::optional<std::int64_t> {
    sqlite3* raw = nullptr;
    const std::string path = t.file().string();
    // Read-only, so a try with a wrong key can neither create a file nor change this one.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::optional<std::int64_t> count;
    const std::string key_sql = "PRAGMA key = '" + std::string(key) + "';";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_exec(raw, key_sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_master WHERE name = 'vlt_message'", -1,
                           &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int64(stmt, 0);
    }
    // Reached on every path: finalize accepts the null statement of a failed prepare, and the
    // connection would not close while a statement is still open.
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return count;
  };
  EXPECT_EQ(tables_with_key(kKeyText), 1);
  // The same digits in upper case are another passphrase, because the key counts as text and not
  // as the number it spells.
  EXPECT_EQ(tables_with_key("913E237F62DAA7F6C484BFE617F3C3A6"), std::nullopt);
}

TEST(UserDbOpen, PlainFileIsStorageWithoutKey) {
  TestUserDb t({.encrypted = false});
  t.db();
  t.close();
  EXPECT_EQ(t.file().filename(), "storage");
  EXPECT_FALSE(std::filesystem::exists(t.file().parent_path() / "storage.db"));
  EXPECT_EQ(file_bytes(t.file()).substr(0, 16), kSqliteHeader);
  // Opened without any key, which works only if the pages are plain.
  auto conn = common::sql::Connection::open(t.file().string());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_one<std::int64_t>("SELECT count(*) FROM vlt_message").value(), 0);
}

TEST(UserDbOpen, NamesThatCannotBeOneFolderAreRefusedBeforeAnythingIsMade) {
  struct Case {
    std::string app_key;
    std::string user_id;
  };
  // The NUL case needs its explicit length of 3, or the id would end at "a" and be a valid name.
  // The bytes ff fe are not valid UTF-8.
  const std::vector<Case> cases = {
      {"app", ""},
      {"app", "."},
      {"app", ".."},
      {"app", "a/b"},
      {"app", "a\\b"},
      {"app", std::string("a\0b", 3)},
      {"app", "a\nb"},
      {"app", "\x7f"},
      {"", "user"},
      {"..", "user"},
      {"a/b", "user"},
      {"app", "\xff\xfe"},
      // Longer than a file system takes for one name.
      {"app", std::string(256, 'u')},
      {std::string(256, 'k'), "user"},
  };
  for (const auto& c : cases) {
    TestUserDb t({.app_key = c.app_key, .user_id = c.user_id});
    auto refused = t.open();
    ASSERT_FALSE(refused) << c.app_key << " / " << c.user_id;
    EXPECT_EQ(refused.error().kind, DbError::Kind::OpenFailed);
    EXPECT_FALSE(std::filesystem::exists(t.app_folder())) << c.user_id;
  }
  // The other side of the limit: 255 bytes are accepted for both names, where 256 were refused
  // above.
  TestUserDb longest({.app_key = std::string(255, 'k'), .user_id = std::string(255, 'u')});
  EXPECT_TRUE(longest.open());
}

TEST(UserDbOpen, FolderThatCannotBeMadeFails) {
  TestUserDb t;
  // The temporary stream closes at the end of the statement, so a regular file already holds the
  // folder's path when the open starts.
  std::ofstream(t.app_folder()) << "a file where the folder should be";
  auto refused = t.open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DbError::Kind::OpenFailed);
  EXPECT_FALSE(refused.error().text.empty());
}

TEST(UserDbOpen, RevertScriptsUndoTheirMigrations) {
  TestUserDb t;
  // Connects without opening the database, so no migration has run and the scripts below start
  // from an empty schema.
  auto conn = t.connect();
  const auto set = current_schema_migrations();
  for (const auto& m : set) conn.execute_batch(m.up).value();
  // Newest first, since a later migration may alter what an earlier one created.
  for (auto it = set.rbegin(); it != set.rend(); ++it) conn.execute_batch(it->down).value();
  // SQLite's own tables are left out: sqlite_sequence cannot be dropped and outlives the tables
  // that caused it.
  EXPECT_EQ(names(conn, "name NOT LIKE 'sqlite_%'"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vlim
