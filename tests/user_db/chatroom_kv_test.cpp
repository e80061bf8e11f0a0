// Chat-room key/values: entries, room versions, the two filters and the two
// synchronisations, and that a failing write leaves nothing half done.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/storage/sqldb/models.h"
#include "tests/support/user_db_fixture.h"
#include "tests/user_db/db_faults.h"

namespace vlim {
namespace {

using test::TestUserDb;
using Kvs = std::vector<TableChatroomKv>;

// The number is the entry's own version. The room's version is a separate figure, passed as an
// argument to the synchronisation calls and read back by room id.
TableChatroomKv kv(std::string room, std::string key, std::string value, std::int64_t version) {
  return {std::move(room), std::move(key), std::move(value), version, "op-" + value};
}

// The vector is taken by value, so the caller's copy keeps its order. Key alone is enough to sort
// by because the rows handed in come from one room, where a key occurs once. Reads expected to
// give two rows pass through here, so the tests do not depend on the order the read returns.
Kvs sorted(Kvs kvs) {
  std::sort(kvs.begin(), kvs.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return kvs;
}

TEST(UserDbChatroomKv, EntriesAreStoredReplacedReadAndDeletedPerRoom) {
  TestUserDb t({.encrypted = false});
  const DbSqlite& db = t.db();
  // Key "a" exists in both rooms, so a lookup, deletion or clear that ignored the room would show
  // up in the other one.
  Kvs first = {kv("r1", "a", "1", 3), kv("r1", "b", "2", 4), kv("r2", "a", "x", 9)};
  ASSERT_TRUE(t.run(db.chatroom_add_kvs(std::move(first))));
  // Same room and key with a new value and version: the stored row is replaced, so r1 still holds
  // two entries afterwards.
  Kvs replace = {kv("r1", "a", "1b", 5)};
  ASSERT_TRUE(t.run(db.chatroom_add_kvs(std::move(replace))));
  ASSERT_TRUE(t.run(db.chatroom_add_kvs({})));

  EXPECT_EQ(sorted(t.run(db.chatroom_get_all_kvs("r1")).value()),
            (Kvs{kv("r1", "a", "1b", 5), kv("r1", "b", "2", 4)}));
  // A key that is not stored is left out of the result instead of giving a blank entry.
  EXPECT_EQ(t.run(db.chatroom_get_kv_by_keys("r1", {"a", "missing"})).value(),
            (Kvs{kv("r1", "a", "1b", 5)}));
  // An empty key list selects nothing; it does not mean every key.
  EXPECT_EQ(t.run(db.chatroom_get_kv_by_keys("r1", {})).value(), Kvs{});
  // Versions come back by position: one per requested key, repeated for a repeated key and 0 for
  // one that is not stored. Asking for a, missing, a therefore gives 5, 0, 5, and callers can pair
  // results with their keys by index.
  EXPECT_EQ(t.run(db.chatroom_get_kv_version_by_key_vec("r1", {"a", "missing", "a"})).value(),
            (std::vector<std::int64_t>{5, 0, 5}));

  // Only room and key count; a key that is not stored is no error.
  Kvs gone = {kv("r1", "b", "whatever", 0), kv("r1", "missing", "", 0)};
  ASSERT_TRUE(t.run(db.chatroom_delete_kvs(std::move(gone))));
  EXPECT_EQ(t.run(db.chatroom_get_all_kvs("r1")).value(), (Kvs{kv("r1", "a", "1b", 5)}));
  EXPECT_EQ(t.run(db.chatroom_get_all_kvs("r2")).value(), (Kvs{kv("r2", "a", "x", 9)}));

  // Clearing goes by room, so the entry with the same key in r2 survives.
  ASSERT_TRUE(t.run(db.chatroom_clear_kv("r1")));
  EXPECT_EQ(t.run(db.chatroom_get_all_kvs("r1")).value(), Kvs{});
  EXPECT_EQ(t.run(db.chatroom_get_all_kvs("r2")).value().size(), 1u);
}

TEST(UserDbChatroomKv, RoomVersionIsWhatTheLastSynchronisationBrought) {
  TestUserDb t({.encrypted = false});
  const DbSqlite& db = t.db();
  // A room that was not synchronised reads as 0 and not as an error, the same answer as after its
  // version is cleared.
  EXPECT_EQ(t.run(db.chatroom_get_kv_version_by_id("r")).value(), 0);
  // The entry carries version 1 and the call 7. Reading 7 back shows that the room version comes
  // from the argument and is not worked out from the entries.
  ASSERT_TRUE(t.run(db.chatroom_sync_all_kvs("r", {kv("r", "a", "1", 1)}, 7)));
  EXPECT_EQ(t.run(db.chatroom_get_kv_version_by_id("r")).value(), 7);
  // With nothing to upsert or delete the version is still written, and 5 replaces 7: the last call
  // wins, not the highest number.
  ASSERT_TRUE(t.run(db.chatroom_sync_changed_kvs({}, {}, "r", 5)));
  EXPECT_EQ(t.run(db.chatroom_get_kv_version_by_id("r")).value(), 5);
  EXPECT_EQ(t.run(db.chatroom_get_kv_version_by_id("other")).value(), 0);

  // Clearing the entries leaves the version; clearing the version says
  // whether there was one.
  ASSERT_TRUE(t.run(db.chatroom_clear_kv("r")));
  EXPECT_EQ(t.run(db.chatroom_get_kv_version_by_id("r")).value(), 5);
  // The result is the number of versions removed, so the first call gives 1 and the repeat gives 0
  // without failing.
  EXPECT_EQ(t.run(db.chatroom_clear_kv_version("r")).value(), 1u);
  EXPECT_EQ(t.run(db.chatroom_clear_kv_version("r")).value(), 0u);
  EXPECT_EQ(t.run(db.chatroom_get_kv_version_by_id("r")).value(), 0);
}

TEST(UserDbChatroomKv, FiltersKeepWhatChangedAndWhatIsStored) {
  TestUserDb t({.encrypted = false});
  const DbSqlite& db = t.db();
  ASSERT_TRUE(t.run(db.chatroom_add_kvs({kv("r", "a", "1", 3), kv("r", "b", "2", 4)})));

  const Kvs received = {
      kv("r", "a", "other value", 3),  // same version: unchanged whatever its value
      kv("r", "b", "2", 5),            // new version
      kv("r", "c", "3", 1),            // not stored
      kv("elsewhere", "a", "1", 3),    // same key, another room
  };
  // An entry passes when its version differs from the one stored under the same room and key, or
  // when none is stored. Here b passes because 5 is not 4, and c and the entry from the other room
  // because they have no stored row. The received order is kept.
  EXPECT_EQ(t.run(db.chatroom_filter_changed_kvs(received)).value(),
            (Kvs{received[1], received[2], received[3]}));
  // This filter asks just whether room and key are stored; the version plays no part, so b passes
  // with 5 against the stored 4. What comes back is the received entry, not the stored row: a
  // still carries "other value".
  EXPECT_EQ(t.run(db.chatroom_filter_deleted_kvs(received)).value(),
            (Kvs{received[0], received[1]}));
  EXPECT_EQ(t.run(db.chatroom_filter_deleted_kvs({})).value(), Kvs{});
  EXPECT_EQ(t.run(db.chatroom_filter_changed_kvs({})).value(), Kvs{});
}

TEST(UserDbChatroomKv, Synchronisations) {
  TestUserDb t({.encrypted = false});
  const DbSqlite& db = t.db();
  ASSERT_TRUE(t.run(
      db.chatroom_add_kvs({kv("r", "a", "1", 1), kv("r", "b", "2", 1), kv("other", "a", "x", 1)})));

  // A full synchronisation replaces the room's content: a and b are not in the list and disappear,
  // while the other room keeps its entry.
  ASSERT_TRUE(t.run(db.chatroom_sync_all_kvs("r", {kv("r", "c", "3", 2)}, 10)));
  EXPECT_EQ(t.run(db.chatroom_get_all_kvs("r")).value(), (Kvs{kv("r", "c", "3", 2)}));
  EXPECT_EQ(t.run(db.chatroom_get_all_kvs("other")).value().size(), 1u);

  // Upserts before deletions: a key in both lists ends deleted.
  ASSERT_TRUE(t.run(db.chatroom_sync_changed_kvs({kv("r", "c", "3b", 3), kv("r", "d", "4", 3)},
                                                 {kv("r", "d", "", 0)}, "r", 11)));
  EXPECT_EQ(t.run(db.chatroom_get_all_kvs("r")).value(), (Kvs{kv("r", "c", "3b", 3)}));
  EXPECT_EQ(t.run(db.chatroom_get_kv_version_by_id("r")).value(), 11);

  // An empty full list empties the room and still writes the version.
  ASSERT_TRUE(t.run(db.chatroom_sync_all_kvs("r", {}, 12)));
  EXPECT_EQ(t.run(db.chatroom_get_all_kvs("r")).value(), Kvs{});
  EXPECT_EQ(t.run(db.chatroom_get_kv_version_by_id("r")).value(), 12);
}

TEST(UserDbChatroomKv, FailedWritesChangeNothing) {
  TestUserDb t({.encrypted = false});
  const DbSqlite& db = t.db();
  // Listed in key order, because the check below compares it with sorted rows.
  const Kvs before = {kv("r", "a", "1", 1), kv("r", "b", "2", 1)};
  ASSERT_TRUE(t.run(db.chatroom_sync_all_kvs("r", before, 7)));
  // Entries and room version are both checked, since a synchronisation writes both and a partial
  // rollback could restore one without the other.
  const auto unchanged = [&] {
    EXPECT_EQ(sorted(t.run(db.chatroom_get_all_kvs("r")).value()), before);
    EXPECT_EQ(t.run(db.chatroom_get_kv_version_by_id("r")).value(), 7);
  };

  // A full list holding a key twice breaks the primary key.
  auto twice =
      t.run(db.chatroom_sync_all_kvs("r", {kv("r", "c", "1", 2), kv("r", "c", "2", 2)}, 8));
  // The old entries have to make way for the full list, so the failure on the second c must bring
  // a and b back as well as drop the first c.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, DbError::Kind::DatabaseIOError);
  EXPECT_NE(twice.error().text.find("UNIQUE"), std::string::npos) << twice.error();
  unchanged();

  // The two conditions let some writes of a call through and stop a later one: c is accepted
  // before bad, and a is deleted before b is refused. Without an accepted write first, there would
  // be nothing to roll back.
  test::refuse_writes(t, "vlt_status", "INSERT", "NEW.key = 'bad'");
  test::refuse_writes(t, "vlt_status", "DELETE", "OLD.key = 'b'");
  struct Case {
    const char* name;
    std::function<DbResult<void>()> write;
  };
  // The cases share one database, and the check after each also guarantees that the next one
  // starts from the same two entries and version 7. In the last case c is upserted before the
  // deletion of b is refused, so a leftover c would reveal a missing rollback.
  const std::vector<Case> cases = {
      {"add",
       [&] {
         return t.run(db.chatroom_add_kvs({kv("r", "c", "3", 2), kv("r", "bad", "", 2)}));
       }},
      {"delete",
       [&] {
         return t.run(db.chatroom_delete_kvs({kv("r", "a", "", 0), kv("r", "b", "", 0)}));
       }},
      {"full list",
       [&] { return t.run(db.chatroom_sync_all_kvs("r", {kv("r", "bad", "", 2)}, 8)); }},
      {"changes: upsert",
       [&] {
         return t.run(db.chatroom_sync_changed_kvs({kv("r", "c", "", 2), kv("r", "bad", "", 2)}, {},
                                                   "r", 8));
       }},
      {"changes: deletion",
       [&] {
         return t.run(
             db.chatroom_sync_changed_kvs({kv("r", "c", "", 2)}, {kv("r", "b", "", 0)}, "r", 8));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = c.write();
    ASSERT_FALSE(failed);
    // The error must be the trigger's own refusal, which keeps a case from passing because of some
    // unrelated failure.
    EXPECT_EQ(failed.error(), DbError::values_refused("refused"));
    unchanged();
  }
}

}  // namespace
}  // namespace vlim
