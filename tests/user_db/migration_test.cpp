// The migration step of the open: the legacy split, foreign keys, codes,
// and a legacy migration that fails in the middle.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/sql/pool.h"
#include "engine/src/storage/sqldb/schema.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using test::TestUserDb;
using Status = DatabaseStatus;
using Versions = std::set<std::string>;

const std::vector<std::string> kLegacyVersions = {"200002",   "200005", "200006", "200008",
                                                  "200008.1", "200009", "200011", "200012",
                                                  "200013",   "210000"};
const Versions kCurrentVersions = {"230809", "240709", "241106", "241206", "241224", "250301"};

// "200008.1" → "lg_200008_1".
std::string marker_table(std::string version) {
  std::replace(version.begin(), version.end(), '.', '_');
  return "lg_" + version;
}

// A small legacy set in the shape of the real one: each migration leaves a
// marker table holding the foreign-key setting it ran under, the last one
// ends the older generation's numbering. `failing` inserts into a table
// that does not exist (until the test makes it).
UserDbMigrations legacy_set(const std::string& failing = {}) {
  UserDbMigrations sets;
  for (const auto& v : kLegacyVersions) {
    std::string up =
        "CREATE TABLE " + marker_table(v) + " AS SELECT foreign_keys FROM pragma_foreign_keys;";
    if (v == failing) up += " INSERT INTO gate VALUES (1);";
    if (v == "210000") up += " PRAGMA user_version=9999;";
    sets.legacy.push_back({v, up});
  }
  sets.current = user_db_migrations().current;
  return sets;
}

// A file of the older generation at `user_version` with `recorded` versions,
// which has its message table as every such file has.
void prepare(TestUserDb& t, int user_version, const Versions& recorded) {
  auto conn = t.connect();
  if (user_version > 0)
    conn.execute_batch("CREATE TABLE vlt_message (id INTEGER PRIMARY KEY);").value();
  conn.execute_batch("PRAGMA user_version = " + std::to_string(user_version) + ";").value();
  conn.execute_batch(
          "CREATE TABLE IF NOT EXISTS __vlim_migrations (version VARCHAR(50) PRIMARY KEY NOT "
          "NULL, run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);")
      .value();
  for (const auto& v : recorded) {
    conn.execute("INSERT INTO __vlim_migrations (version) VALUES (?)", v).value();
  }
}

struct Outcome {
  Versions ran;  // legacy migrations that ran (their marker tables)
  bool fk_off_while_running = false;
  Versions recorded;             // the bookkeeping rows
  bool current_tables = false;   // whether the current set ran
  bool foreign_keys_on = false;  // on the open connection afterwards
};

// Opens the fixture's database and reports what the open did.
Outcome outcome(TestUserDb& t) {
  Outcome out;
  auto& db = t.db();
  auto conn = t.connect();
  for (const auto& v : kLegacyVersions) {
    auto fk = conn.query_optional<std::int64_t>("SELECT foreign_keys FROM " + marker_table(v));
    if (!fk) continue;  // no such table: did not run
    out.ran.insert(v);
    if (*fk && **fk == 0) out.fk_off_while_running = true;
  }
  const auto recorded =
      conn.query_all<std::string>("SELECT version FROM __vlim_migrations").value();
  out.recorded.insert(recorded.begin(), recorded.end());
  out.current_tables = conn.query_one<std::int64_t>(
                               "SELECT count(*) FROM sqlite_master WHERE name = 'vlt_conversation'")
                           .value() == 1;
  auto pooled = db.pool()->get().value();
  out.foreign_keys_on = pooled->query_one<std::int64_t>("PRAGMA foreign_keys").value() == 1;
  return out;
}

Versions all_of(std::initializer_list<const Versions*> parts) {
  Versions out;
  for (const auto* p : parts) out.insert(p->begin(), p->end());
  return out;
}

TEST(UserDbMigration, SplitOfTheLegacySet) {
  const Versions legacy(kLegacyVersions.begin(), kLegacyVersions.end());
  const Versions none;
  struct Case {
    const char* name;
    int user_version;
    Versions recorded_before;
    Versions ran;
    bool current_runs;
    std::vector<Status> codes;
  };
  const std::vector<Status> upgrade = {Status::UpgradeStarted, Status::UpgradeFinished};
  const std::vector<Case> cases = {
      {"older generation at 5",
       5,
       {},
       {"200006", "200008", "200008.1", "200009", "200011", "200012", "200013", "210000"},
       false,
       upgrade},
      {"at 9: 200008.1 sorts below but runs",
       9,
       {},
       {"200008.1", "200011", "200012", "200013", "210000"},
       false,
       upgrade},
      {"at 11: 200008.1 still runs",
       11,
       {},
       {"200008.1", "200012", "200013", "210000"},
       false,
       upgrade},
      {"at 12: 200008.1 counts as applied", 12, {}, {"200013", "210000"}, false, upgrade},
      // Upgraded by the legacy set earlier: the current set's migrations
      // newer than its tables run (one upgrade, told as such).
      {"upgraded, bookkeeping intact", 9999, legacy, {}, false, upgrade},
      {"upgraded, bookkeeping lost", 9999, {}, {}, false, upgrade},
      {"new file", 0, {}, {}, true, upgrade},
      {"negative version", -3, {}, {}, true, upgrade},
      {"older generation with 210000 recorded", 100, {"210000"}, {}, false, upgrade},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sets = legacy_set();
    TestUserDb t({.encrypted = false, .migrations = &sets});
    prepare(t, c.user_version, c.recorded_before);
    const Outcome got = outcome(t);

    EXPECT_EQ(got.ran, c.ran);
    EXPECT_EQ(got.fk_off_while_running, !c.ran.empty());
    const bool legacy_step = c.user_version > 0;
    EXPECT_EQ(got.recorded, all_of({legacy_step ? &legacy : &none, &kCurrentVersions}));
    EXPECT_EQ(got.current_tables, c.current_runs);
    EXPECT_TRUE(got.foreign_keys_on);
    auto codes = t.take_statuses();
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, c.codes);
  }
}

TEST(UserDbMigration, LegacyFailureKeepsEarlierVersionsAndIsRetriedNextOpen) {
  const auto sets = legacy_set("200012");
  TestUserDb t({.encrypted = false, .migrations = &sets});
  prepare(t, 5, {});

  auto failed = t.open();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DbError::Kind::OpenFailed);
  EXPECT_NE(failed.error().text.find("gate"), std::string::npos) << failed.error();
  auto codes = t.take_statuses();
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector{Status::UpgradeStarted, Status::UpgradeFailed}));
  EXPECT_TRUE(t.logs().wait_for("P-db_migration_legacy_db-S", "gate"));
  {
    auto conn = t.connect();
    auto recorded = conn.query_all<std::string>("SELECT version FROM __vlim_migrations").value();
    EXPECT_EQ(Versions(recorded.begin(), recorded.end()),
              (Versions{"200002", "200005", "200006", "200008", "200008.1", "200009", "200011"}));
    EXPECT_EQ(
        conn.query_one<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name = 'lg_200012'")
            .value(),
        0);
    EXPECT_EQ(conn.query_one<std::int32_t>("PRAGMA user_version").value(), 5);
    conn.execute_batch("CREATE TABLE gate (v);").value();
  }

  const Outcome got = outcome(t);
  EXPECT_EQ(got.ran, (Versions{"200006", "200008", "200008.1", "200009", "200011", "200012",
                               "200013", "210000"}));
  EXPECT_TRUE(got.foreign_keys_on);
  codes = t.take_statuses();
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector{Status::UpgradeStarted, Status::UpgradeFinished}));
}

}  // namespace
}  // namespace vlim
