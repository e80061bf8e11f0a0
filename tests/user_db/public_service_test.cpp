// Public-service accounts: storing, reading, and the clean-up of accounts
// the server no longer lists.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/vmsp/message/message_def.h"
#include "tests/support/user_db_fixture.h"
#include "tests/user_db/db_faults.h"

namespace vlim {
namespace {

using test::TestUserDb;
// Stores public-service accounts, reads them back, and removes the data of accounts that are gone.
// Accounts live in vlt_user, the table that also holds local state such as pin, mute level and
// remark, so storing and clearing must keep the two kinds of data apart. The tests write accounts
// through the database object and use a second connection to set up local state, install refusing
// triggers and compare what is left. Id and type together identify an account: the same id under
// another type is another account.
constexpr auto kApp = ConversationType::AppPublicService;
// In the rows and in the plain numbers below, kApp is type 7 and kPublic is type 8.
constexpr auto kPublic = ConversationType::PublicService;

// An account row as the server pull fills it.
TableUser account(std::string id, std::int32_t type, std::string name, std::int64_t updated) {
  // The mute level, the pin flag and the remark are left at their defaults. Storing such a row
  // over an existing one would wipe the user's own values if these fields were written too.
  TableUser u;
  u.target_id = std::move(id);
  u.conv_type = type;
  u.user_name = std::move(name);
  u.portrait_url = "";
  u.update_time = updated;
  u.user_settings = "{}";
  return u;
}

// Keeps the order of the rows, so a comparison also checks how the result was sorted.
std::vector<std::string> ids(const std::vector<TableUser>& users) {
  std::vector<std::string> out;
  for (const auto& u : users) out.push_back(u.target_id);
  return out;
}

TEST(UserDbPublicServices, StoringAgainUpdatesTheAccountAndKeepsItsLocalState) {
  TestUserDb t({.encrypted = false});
  const DbSqlite& db = t.db();
  ASSERT_TRUE(t.run(db.insert_public_services({account("svc", 7, "old", 10)})));
  // No WHERE is needed with a single row in the table. extra_column2 is the column read back as
  // is_top.
  t.connect()
      .execute_batch("UPDATE vlt_user SET block_push = 2, extra_column2 = 1, remark_name = 'mine'")
      .value();
  auto renewed = account("svc", 7, "new", 20);
  renewed.portrait_url = "https://example.test/p.png";
  renewed.user_settings = R"({"k":1})";
  ASSERT_TRUE(t.run(db.insert_public_services({renewed})));

  auto got = t.run(db.get_public_service("svc")).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user_name, "new");
  EXPECT_EQ(got->portrait_url, "https://example.test/p.png");
  EXPECT_EQ(got->update_time, 20);
  EXPECT_EQ(got->user_settings, R"({"k":1})");
  // The renewed account carried only defaults for these three fields, so the values must be those
  // set by the UPDATE above.
  EXPECT_EQ(got->mute_level, 2);
  EXPECT_TRUE(got->is_top);
  EXPECT_EQ(got->remark_name, "mine");
  // The second store changed the row in place instead of adding another.
  EXPECT_EQ(t.connect().query_one<std::int64_t>("SELECT count(*) FROM vlt_user").value(), 1);
}

TEST(UserDbPublicServices, ReadsLookAtTheirTypes) {
  TestUserDb t({.encrypted = false});
  const DbSqlite& db = t.db();
  EXPECT_EQ(t.run(db.get_all_public_services()).value(), std::vector<TableUser>{});
  EXPECT_EQ(t.run(db.get_latest_public_service({7})).value(), std::nullopt);

  // "svc" is stored under both types with different names and times, so each read below shows
  // which of the two rows it picked.
  ASSERT_TRUE(t.run(
      db.insert_public_services({account("svc", 7, "app", 10), account("svc", 8, "public", 30),
                                 account("second", 7, "app2", 20)})));
  // Asked by id alone, the read returns the type 7 account, although the type 8 one has the later
  // update time (30 against 10).
  const auto app = t.run(db.get_public_service("svc")).value();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->conv_type, 7);
  EXPECT_EQ(app->user_name, "app");
  EXPECT_EQ(t.run(db.get_public_service("missing")).value(), std::nullopt);
  // Three rows were stored but two ids are listed: "svc" does not appear twice.
  EXPECT_EQ(ids(t.run(db.get_all_public_services()).value()),
            (std::vector<std::string>{"second", "svc"}));

  struct Case {
    std::int32_t type;
    std::string id;
    bool exists;
  };
  // Both parts of the key must match: "second" exists only under type 7, and "svc" not under type
  // 1.
  for (const Case& c : std::vector<Case>{
           {7, "svc", true}, {8, "svc", true}, {8, "second", false}, {1, "svc", false}}) {
    EXPECT_EQ(t.run(db.is_public_service_exist(c.type, c.id)).value(), c.exists)
        << c.type << " " << c.id;
  }

  // The update time decides: within type 7, 20 beats 10, so "second" wins. With type 8 added, the
  // row at 30 does.
  EXPECT_EQ(t.run(db.get_latest_public_service({7})).value()->target_id, "second");
  EXPECT_EQ(t.run(db.get_latest_public_service({7, 8})).value()->user_name, "public");
  // An empty list of types matches nothing; it does not mean all types.
  EXPECT_EQ(t.run(db.get_latest_public_service({})).value(), std::nullopt);
}

TEST(UserDbPublicServices, BatchIsAllOrNothing) {
  TestUserDb t({.encrypted = false});
  const DbSqlite& db = t.db();
  // Refuses only the third of four accounts. "a" and "b" come before it, so an empty table
  // afterwards shows that the rows already written were taken back.
  test::refuse_writes(t, "vlt_user", "INSERT", "NEW.user_id = 'bad'");
  auto failed =
      t.run(db.insert_public_services({account("a", 7, "a", 1), account("b", 7, "b", 2),
                                       account("bad", 7, "c", 3), account("d", 7, "d", 4)}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), DbError::values_refused("refused"));
  EXPECT_EQ(t.run(db.get_all_public_services()).value(), std::vector<TableUser>{});
  // Nothing to store counts as success.
  EXPECT_TRUE(t.run(db.insert_public_services({})));
}

// (target, type, channel) of every row left in `table`.
std::set<std::tuple<std::string, std::int64_t, std::string>> keys(TestUserDb& t,
                                                                  const std::string& table) {
  // vlt_user names its target column differently from the other tables. Table and column names
  // cannot be bound as parameters, so they are put into the SQL text.
  const std::string target = table == "vlt_user" ? "user_id" : "target_id";
  auto rows = t.connect()
                  .query_all<std::string, std::int64_t, std::string>(
                      "SELECT " + target + ", category_id, channel_id FROM " + table)
                  .value();
  // The set merges rows with equal keys: the two messages of "c" on the empty channel count as
  // one. Compare keys with it, not numbers of rows.
  return {rows.begin(), rows.end()};
}

TEST(UserDbPublicServices, CleanUpRemovesTheDataOfAccountsNoLongerListed) {
  TestUserDb t({.encrypted = false});
  const DbSqlite& db = t.db();
  // Accounts a and b (and c only under the other type); a pin-only row of
  // type 7 for x.
  ASSERT_TRUE(t.run(db.insert_public_services(
      {account("a", 7, "a", 1), account("b", 7, "b", 1), account("c", 8, "c", 1)})));
  t.connect()
      .execute_batch(
          "INSERT INTO vlt_user (user_id, category_id, extra_column2) VALUES ('x', 7, 1);"
          "INSERT INTO vlt_conversation (target_id, category_id, channel_id) VALUES "
          "('a', 7, ''), ('b', 7, ''), ('c', 7, ''), ('c', 7, 'ch'), ('d', 8, ''), ('p', 1, '');"
          "INSERT INTO vlt_message (target_id, category_id, channel_id) VALUES "
          "('a', 7, ''), ('c', 7, ''), ('c', 7, 'ch'), ('c', 7, ''), ('d', 8, ''), ('p', 1, '');")
      .value();
  const auto conversations_before = keys(t, "vlt_conversation");
  const auto messages_before = keys(t, "vlt_message");

  // Without types there is nothing to look at, so even the orphaned rows of "c" stay.
  ASSERT_TRUE(t.run(db.delete_invalid_public_service_data({})));
  EXPECT_EQ(keys(t, "vlt_conversation"), conversations_before);

  // c has an account of type 8 only: its type-7 data is orphaned, on every
  // channel; type 8 and other types are not looked at.
  const auto trigger = test::refuse_writes(t, "vlt_message", "DELETE", "OLD.target_id = 'c'");
  auto refused = t.run(db.delete_invalid_public_service_data({kApp}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DbError::values_refused("refused"));
  EXPECT_EQ(keys(t, "vlt_conversation"), conversations_before);
  EXPECT_EQ(keys(t, "vlt_message"), messages_before);
  // The trigger has to go first, or the same clean-up below would be refused again.
  t.connect().execute_batch("DROP TRIGGER " + trigger + ";").value();

  ASSERT_TRUE(t.run(db.delete_invalid_public_service_data({kApp})));
  using Key = std::tuple<std::string, std::int64_t, std::string>;
  // Only the two rows of "c" are gone. "d" has no account either, but it is of type 8 and just
  // type 7 was asked for.
  EXPECT_EQ(keys(t, "vlt_conversation"),
            (std::set<Key>{{"a", 7, ""}, {"b", 7, ""}, {"d", 8, ""}, {"p", 1, ""}}));
  // "b" is missing here because it never had a message, not because the clean-up removed one.
  EXPECT_EQ(keys(t, "vlt_message"), (std::set<Key>{{"a", 7, ""}, {"d", 8, ""}, {"p", 1, ""}}));

  ASSERT_TRUE(t.run(db.clear_public_services({kApp})));
  // Clearing goes by type alone, so the pin-only row of "x" goes together with the accounts "a"
  // and "b".
  EXPECT_EQ(keys(t, "vlt_user"), (std::set<Key>{{"c", 8, ""}}));
  ASSERT_TRUE(t.run(db.clear_public_services({})));
  ASSERT_TRUE(t.run(db.clear_public_services({kPublic})));
  EXPECT_EQ(keys(t, "vlt_user"), std::set<Key>{});
}

}  // namespace
}  // namespace vlim
