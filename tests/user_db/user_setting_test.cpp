// User settings: items by (target, type, key) and the settings version.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "engine/src/storage/sqldb/db_mapper.h"
#include "tests/support/user_db_fixture.h"
#include "tests/user_db/db_faults.h"

namespace vlim {
namespace {

using test::TestUserDb;

// A table name can't be a bound parameter, so it is joined into the statement; pass only fixed
// names.
std::int64_t rows(TestUserDb& t, const std::string& table) {
  return t.connect().query_one<std::int64_t>("SELECT count(*) FROM " + table).value();
}

TEST(UserDbSettings, ItemsAreKeyedByTargetTypeAndKey) {
  TestUserDb t({.encrypted = false});
  const DbSqlite& db = t.db();
  ASSERT_TRUE(t.run(db.insert_user_setting("t", 1, "k", "first", 3, 0)));
  // Same target, type and key as the item before, so it replaces value, version and status instead
  // of adding a row. The next two inserts differ in type or target, which makes three rows out of
  // four inserts.
  ASSERT_TRUE(t.run(db.insert_user_setting("t", 1, "k", "second", 4, 2)));
  ASSERT_TRUE(t.run(db.insert_user_setting("t", 3, "k", "group", 5, 0)));
  ASSERT_TRUE(t.run(db.insert_user_setting("u", 1, "k", "", 6, 0)));
  EXPECT_EQ(rows(t, "vlt_setting"), 3);
  // The filter can leave out the key because target "t" has a single item of type 1.
  const auto stored = t.connect()
                          .query_one<std::int64_t, std::int64_t>(
                              "SELECT version, status FROM vlt_setting WHERE target_id = 't' AND "
                              "category_id = 1")
                          .value();
  EXPECT_EQ(stored, std::make_tuple(std::int64_t{4}, std::int64_t{2}));

  EXPECT_EQ(t.run(db.get_user_setting("t", 1, "k")).value(), "second");
  EXPECT_EQ(t.run(db.get_user_setting("t", 3, "k")).value(), "group");
  // An item stored with an empty value is still found; only a missing one, as for type 2 below,
  // gives nullopt.
  EXPECT_EQ(t.run(db.get_user_setting("u", 1, "k")).value(), std::optional<std::string>(""));
  EXPECT_EQ(t.run(db.get_user_setting("t", 2, "k")).value(), std::nullopt);

  ASSERT_TRUE(t.run(db.delete_user_setting("t", 1, "k")));
  ASSERT_TRUE(t.run(db.delete_user_setting("t", 1, "k")));  // not stored: still success
  EXPECT_EQ(t.run(db.get_user_setting("t", 1, "k")).value(), std::nullopt);
  // Deleting type 1 leaves the item with the same target and key under type 3.
  EXPECT_EQ(t.run(db.get_user_setting("t", 3, "k")).value(), "group");
  // The version stays what the last insert wrote.
  EXPECT_EQ(t.run(db.get_user_setting_version("test-user")).value(), 6);
}

// The user's own version row decides unless it is missing or 0; then the largest item version
// does, and with no items there is no version. The row isn't combined with the items: a row of 2
// beats an item of version 9.
TEST(UserDbSettings, VersionIsTheLastWrittenOrTheLargestItemVersion) {
  struct Case {
    const char* name;
    const char* setup;
    std::optional<std::int64_t> version;
  };
  const std::vector<Case> cases = {
      {"nothing stored", "", std::nullopt},
      {"items only: the largest",
       "INSERT INTO vlt_setting VALUES ('a', 1, 'k', 'v', 9, 0), ('b', 1, 'k', 'v', 12, 0), "
       "('c', 1, 'k', 'v', 3, 0);",
       12},
      {"a version row of 0 is ignored",
       "INSERT INTO vlt_setting VALUES ('a', 1, 'k', 'v', 9, 0);"
       "INSERT INTO vlt_setting_version VALUES ('test-user', 0);",
       9},
      {"a version row of 0 and no items",
       "INSERT INTO vlt_setting_version VALUES ('test-user', 0);", std::nullopt},
      {"another user's row does not count",
       "INSERT INTO vlt_setting_version VALUES ('someone-else', 40);", std::nullopt},
      {"the user's row wins",
       "INSERT INTO vlt_setting VALUES ('a', 1, 'k', 'v', 9, 0);"
       "INSERT INTO vlt_setting_version VALUES ('test-user', 2);",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so that rows of one setup can't affect the next.
    TestUserDb t({.encrypted = false});
    const DbSqlite& db = t.db();
    t.connect().execute_batch(c.setup).value();
    EXPECT_EQ(t.run(db.get_user_setting_version("test-user")).value(), c.version);
  }

  // Written under the database's own user, even when it goes down.
  TestUserDb t({.encrypted = false});
  const DbSqlite& db = t.db();
  ASSERT_TRUE(t.run(db.insert_user_setting("a", 1, "k", "v", 7, 0)));
  // Version 5 after 7: reading back 5 shows that the last write replaces the stored version, where
  // a maximum would have kept 7.
  ASSERT_TRUE(t.run(db.insert_user_setting("b", 1, "k", "v", 5, 0)));
  EXPECT_EQ(t.run(db.get_user_setting_version("test-user")).value(), 5);
  // The inserts above name no user, so this id comes from the database itself.
  EXPECT_EQ(t.connect().query_one<std::string>("SELECT target_id FROM vlt_setting_version").value(),
            "test-user");
}

// An insert writes the item first and the version second, and a failure of the second doesn't undo
// the first. Each half is refused in turn to pin down that order.
TEST(UserDbSettings, ItemStaysWhenItsVersionCannotBeWritten) {
  TestUserDb t({.encrypted = false});
  const DbSqlite& db = t.db();
  ASSERT_TRUE(t.run(db.insert_user_setting("a", 1, "k", "v", 3, 0)));
  // Set up after version 3 is stored, and matching only 8, the version the next insert brings.
  test::refuse_writes(t, "vlt_setting_version", "INSERT", "NEW.version = 8");
  auto failed = t.run(db.insert_user_setting("b", 1, "k", "new", 8, 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), DbError::values_refused("refused"));
  // The item is there although its insert reported an error, while the version below is still 3.
  EXPECT_EQ(t.run(db.get_user_setting("b", 1, "k")).value(), "new");
  EXPECT_EQ(t.run(db.get_user_setting_version("test-user")).value(), 3);

  // A refused item writes no version either.
  test::refuse_writes(t, "vlt_setting", "INSERT", "NEW.key = 'bad'");
  // Version 9 doesn't match the first refusal, so the failure comes from the item's key. That the
  // version stays 3 shows it isn't written once the item has failed.
  ASSERT_FALSE(t.run(db.insert_user_setting("c", 1, "bad", "v", 9, 0)));
  EXPECT_EQ(t.run(db.get_user_setting_version("test-user")).value(), 3);
}

}  // namespace
}  // namespace vlim
