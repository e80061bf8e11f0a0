/*
 * Tests the log store end to end: records go to a DBLog, its writer stores them in an SQLite file
 * in the background, and the tests read that file through a connection of their own. Since writing
 * is asynchronous, each test that reads stored records back first calls wait_until_written with
 * the total of records sent so far. That total counts records, not rows, and includes records that
 * were lost. The developer log is recorded once for the whole process and shared by all tests, so
 * most checks on it compare with a count taken earlier. App keys are unique for each test because
 * open databases are shared by key.
 */
#include "logger/src/log/db_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/sql/connection.h"
#include "common/sql/migration.h"
#include "common/utf8.h"
#include "logger/src/dev_log/dev_log.h"
#include "logger/src/log/logger.h"
#include "logger/src/log/vllog.h"
#include "tests/support/full_disk.h"
#include "tests/support/temp_dir.h"

using namespace vlim::logging;
namespace sql = vlim::common::sql;
using vlim::test::TempDir;

namespace {

// An upper bound for a background step; a passing test goes on as soon as the step is done.
constexpr auto kWait = std::chrono::seconds(30);

// The developer log stream of this process, recorded.
struct DevLog {
  // Guards both vectors, because the callback may run on the store's background threads while a
  // test is counting.
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::uint8_t> levels;  // of each line

  std::size_t count_starting(const std::string& prefix) {
    std::lock_guard lock(m);
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
  }
  // Lines of `level` (1 error … 5 trace).
  std::size_t count_level(std::uint8_t level) {
    std::lock_guard lock(m);
    return static_cast<std::size_t>(std::count(levels.begin(), levels.end(), level));
  }
  // Returns copies, so the caller can look at them after the lock is released while further lines
  // arrive.
  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
};

// Installs the recorder on the first call. The object is never deleted, so a background thread
// that logs while the process is exiting still finds it. The level variable has to be set before
// init_log, because the environment is read only once.
DevLog& dev_log() {
  static DevLog* log = [] {
    auto* d = new DevLog;
    ::setenv("VLIM_LOG_LEVEL", "off", 1);
    init_log([d](std::uint8_t level, const std::string& text) {
      std::lock_guard lock(d->m);
      d->lines.push_back(text);
      d->levels.push_back(level);
    });
    return d;
  }();
  return *log;
}

// Installs the recorder before the first test runs, so that lines from the first database opened
// are already captured.
class DevLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { (void)dev_log(); }
};
// The variable exists only to run the registration during static initialization, before the tests
// start; googletest owns the object and deletes it.
const auto* const kDevLogEnvironment = ::testing::AddGlobalTestEnvironment(new DevLogEnvironment);

// The counter keeps keys apart even when a test uses the same name twice. A repeated key could
// return the DBLog of an earlier test, with its own folder and ring position.
std::string unique_key(const std::string& name) {
  static std::atomic<int> n{0};
  return "key-" + name + "-" + std::to_string(n++);
}

sql::Connection connect(const std::filesystem::path& file) {
  return std::move(sql::Connection::open(file.string()).value());
}

// Has to match the place where DBLog puts its file, since prepared files are written here before
// the open.
std::filesystem::path db_file(const TempDir& dir, const std::string& key) {
  return dir.path() / key / "vl-log.db";
}

// A log database file made before the open, with the schema and `rows`
// (id, create_time) already stored.
sql::Connection prepare(const TempDir& dir, const std::string& key,
                        const std::vector<std::pair<std::int64_t, std::int64_t>>& rows,
                        bool record_migration = true) {
  // SQLite creates a missing file but not a missing folder.
  std::filesystem::create_directories(dir.path() / key);
  auto conn = connect(db_file(dir, key));
  if (record_migration) {
    sql::run_pending_migrations(conn, log_db_migrations()).value();
  } else {
    // Runs the bare SQL of the first migration, which leaves the tables in place with no record
    // that a migration was applied.
    conn.execute_batch(log_db_migrations().front().up_sql).value();
  }
  for (const auto& [id, time] : rows) {
    conn.execute(
            "INSERT INTO vllog (id, session_id, log_type, source, level, tag, content, trace_id, "
            "create_time) VALUES (?1, 'old', 'IM', 'Nucore', 3, 'old', '{}', 0, ?2)",
            id, time)
        .value();
  }
  // The connection stays open beside the one DBLog uses, so a test can read the rows through it
  // later.
  return conn;
}

// Builds a record whose fields are fixed except for tag and content; the tests find their rows by
// tag, and the prepared rows carry 'old'.
LogInfo record(const std::string& tag, std::string content = "{}") {
  LogInfo info;
  info.session_id = "s1";
  info.tag = tag;
  info.content = std::move(content);
  info.trace_id = 7;
  info.create_time = 1'700'000'000'000;
  info.level = kLevelWarn;
  info.source = LogSource::Parlkit;
  return info;
}

// Throws instead of returning an error, so a test that needs the database fails at once with the
// reason.
std::shared_ptr<DBLog> open_db(const TempDir& dir, const std::string& key) {
  auto db = DBLog::try_open(key, dir.path().string(), false, {});
  if (!db) throw std::runtime_error(db.error().debug());
  return *db;
}

// Sorted by id, which is not the order of writing once the ring has wrapped: rows written at
// 199999, 0, 1 come back as 0, 1, 199999.
std::vector<std::int32_t> ids_of(sql::Connection& conn, const std::string& tag) {
  return conn.query_all<std::int32_t>("SELECT id FROM vllog WHERE tag = ?1 ORDER BY id", tag)
      .value();
}

}  // namespace

TEST(LogDb, NewFileGetsTheSchemaAndStoresFromIdZero) {
  TempDir dir;
  const auto key = unique_key("new");
  auto db = open_db(dir, key);
  auto conn = connect(db_file(dir, key));
  // Write-ahead mode is stored in the file itself, so this second connection can see what the
  // store has set.
  EXPECT_EQ(conn.query_one<std::string>("PRAGMA journal_mode").value(), "wal");
  const auto objects =
      conn.query_all<std::string>(
              "SELECT name FROM sqlite_master WHERE name IN ('vllog', 'log_time', 'log_cmd') "
              "ORDER BY name")
          .value();
  EXPECT_EQ(objects, (std::vector<std::string>{"log_cmd", "log_time", "vllog"}));
  // The order matters as well as the names, because the SELECT * below maps columns to tuple
  // fields by position.
  EXPECT_EQ(conn.query_all<std::string>("SELECT name FROM pragma_table_info('vllog')").value(),
            (std::vector<std::string>{"id", "session_id", "log_type", "source", "level", "tag",
                                      "content", "trace_id", "create_time"}));
  EXPECT_EQ(sql::applied_migrations(conn).value(),
            std::vector<std::string>{"2024-05-21-074806_init_vllog"});

  db->send_2_writer(record("first", R"({"a":"q\"x"})"));
  ASSERT_TRUE(db->wait_until_written(1, kWait));
  auto row =
      conn.query_one<std::int32_t, std::string, std::string, std::string, std::int16_t, std::string,
                     std::string, std::int64_t, std::int64_t>("SELECT * FROM vllog")
          .value();
  EXPECT_EQ(row,
            std::make_tuple(0, std::string("s1"), std::string("IM"), std::string("Parlkit"),
                            std::int16_t{2}, std::string("first"), std::string(R"({"a":"q\"x"})"),
                            std::int64_t{7}, std::int64_t{1'700'000'000'000}));
  // A row read back must give the same CSV line as the record it came from.
  const Vllog stored{0, "s1", "IM", "Parlkit", 2, "first", R"({"a":"q\"x"})", 7, 1'700'000'000'000};
  EXPECT_EQ(stored.to_csv(), record("first", R"({"a":"q\"x"})").to_csv());

  // Opening the file again in a later process runs no migration.
  EXPECT_TRUE(sql::run_pending_migrations(conn, log_db_migrations()).value().empty());
}

// Ids run from 0 to 199999 and then start again at 0, replacing the rows already there. After an
// open, the next id follows the row with the latest create_time, and the larger id wins a tie. In
// "newest-41" the row 41 is the latest, so the new ones take 42, 43 and 44; 42 replaces an old
// row, which makes 3 + 3 - 1 = 5 rows. In "wraps" the latest is 199998, so the ids are 199999, 0
// and 1, two old rows are replaced, and 4 remain.
TEST(LogDb, RingContinuesAfterTheNewestRow) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;  // id, create_time
    std::vector<std::int32_t> expected_ids;                   // of three new records
    std::int64_t rows_after;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {0, 1, 2}, 3},
      {"newest-last-slot", {{199999, 50}, {3, 10}}, {0, 1, 2}, 5},
      {"newest-41", {{41, 100}, {42, 50}, {199999, 50}}, {42, 43, 44}, 5},
      {"same-time-larger-id-wins", {{7, 100}, {9, 100}}, {10, 11, 12}, 5},
      {"wraps", {{199998, 10}, {0, 1}, {1, 1}}, {0, 1, 199999}, 4},
      // An id that does not fit the ring's type cannot be read: start over.
      {"unreadable", {{5'000'000'000, 100}}, {0, 1, 2}, 4},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto key = unique_key(c.name);
    auto conn = prepare(dir, key, c.rows);
    auto db = open_db(dir, key);
    for (int i = 0; i < 3; ++i) db->send_2_writer(record("new"));
    ASSERT_TRUE(db->wait_until_written(3, kWait)) << c.name;
    EXPECT_EQ(ids_of(conn, "new"), c.expected_ids) << c.name;
    EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM vllog").value(), c.rows_after)
        << c.name;
  }
}

// The file has no vllog table at all. A seed of -1 makes the first id 0, the same start as for an
// empty table.
TEST(LogDb, SeedOfAnUnreadableTableIsMinusOne) {
  TempDir dir;
  auto conn = connect(dir.file("x.db"));
  EXPECT_EQ(read_ring_seed(conn), -1);
}

// A file whose tables exist without a migration record is taken over if the columns match: the
// record is added, the old row stays, and the ring goes on from 5 to 6. If a column is missing, or
// differs even in its NOT NULL, the open fails and the file must be left without a migration
// record.
TEST(LogDb, SchemaWithoutMigrationRecordIsAdoptedOnlyWithItsColumns) {
  {
    TempDir dir;
    const auto key = unique_key("adopt");
    auto conn = prepare(dir, key, {{5, 10}}, /*record_migration=*/false);
    auto db = open_db(dir, key);
    EXPECT_EQ(sql::applied_migrations(conn).value(),
              std::vector<std::string>{"2024-05-21-074806_init_vllog"});
    db->send_2_writer(record("new"));
    ASSERT_TRUE(db->wait_until_written(1, kWait));
    EXPECT_EQ(ids_of(conn, "new"), std::vector<std::int32_t>{6});
  }
  // The right table names with other columns: every record would be lost.
  const char* const others[] = {
      "CREATE TABLE vllog (id INTEGER PRIMARY KEY NOT NULL, text TEXT);"
      "CREATE TABLE log_cmd (log_id VARCHAR(64) PRIMARY KEY NOT NULL);",
      // One column missing from log_cmd.
      "CREATE TABLE vllog (id INTEGER PRIMARY KEY NOT NULL, session_id VARCHAR(64) NOT NULL,"
      " log_type VARCHAR(4) NOT NULL, source VARCHAR(8) NOT NULL, level SMALLINT NOT NULL,"
      " tag VARCHAR(64) NOT NULL, content TEXT NOT NULL, trace_id BIGINT NOT NULL DEFAULT 0,"
      " create_time BIGINT NOT NULL);"
      "CREATE TABLE log_cmd (log_id VARCHAR(64) PRIMARY KEY NOT NULL, start_time BIGINT NOT NULL,"
      " end_time BIGINT NOT NULL, platform VARCHAR(20) NOT NULL, uri VARCHAR(256) NOT NULL,"
      " user_id VARCHAR(64) NOT NULL, sdk_ver VARCHAR(20) NOT NULL,"
      " device_id VARCHAR(64) NOT NULL);",
      // content without NOT NULL.
      "CREATE TABLE vllog (id INTEGER PRIMARY KEY NOT NULL, session_id VARCHAR(64) NOT NULL,"
      " log_type VARCHAR(4) NOT NULL, source VARCHAR(8) NOT NULL, level SMALLINT NOT NULL,"
      " tag VARCHAR(64) NOT NULL, content TEXT, trace_id BIGINT NOT NULL DEFAULT 0,"
      " create_time BIGINT NOT NULL);"
      "CREATE TABLE log_cmd (log_id VARCHAR(64) PRIMARY KEY NOT NULL, start_time BIGINT NOT NULL,"
      " end_time BIGINT NOT NULL, platform VARCHAR(20) NOT NULL, uri VARCHAR(256) NOT NULL,"
      " user_id VARCHAR(64) NOT NULL, sdk_ver VARCHAR(20) NOT NULL,"
      " device_id VARCHAR(64) NOT NULL, device_info VARCHAR(64) NOT NULL);",
  };
  for (const char* schema : others) {
    TempDir dir;
    const auto key = unique_key("foreign");
    std::filesystem::create_directories(dir.path() / key);
    // The temporary connection closes at the end of this statement, before DBLog opens the file.
    connect(db_file(dir, key)).execute_batch(schema).value();
    auto db = DBLog::try_open(key, dir.path().string(), false, {});
    ASSERT_FALSE(db) << schema;
    EXPECT_EQ(db.error().kind, LogDbError::Kind::OpenFailed);
    auto conn = connect(db_file(dir, key));
    EXPECT_TRUE(sql::applied_migrations(conn).value().empty());
  }
}

TEST(LogDb, SlicingByCsvLength) {
  // The size used to decide is the size of the line that would be written.
  for (const std::int64_t time : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-10},
                                  std::int64_t{-1}, std::int64_t{0}, std::int64_t{9},
                                  std::int64_t{10}, std::numeric_limits<std::int64_t>::max()}) {
    // These values sit where the number of digits changes, as do the times above, because csv_size
    // has to agree with the text for every width and for a minus sign.
    for (const std::uint8_t level : {0, 9, 10, 255}) {
      // Holds quotes, which CSV doubles, so the line is longer than its fields.
      LogInfo info = record("t", R"({"q":"\"x\""})");
      info.create_time = time;
      info.level = level;
      info.log_type = level == 0 ? 0 : 1;
      EXPECT_EQ(info.csv_size(), info.to_csv().size()) << time << " " << int{level};
    }
  }

  // A line of exactly the threshold stays whole.
  LogInfo exact = record("t");
  exact.content.clear();
  // With the content empty, this is the length of everything else in the line; filling up the rest
  // with one-byte characters then lands exactly on the threshold.
  const std::size_t overhead = exact.to_csv().size();
  exact.content.assign(kLogSliceThreshold - overhead, 'x');
  ASSERT_EQ(exact.to_csv().size(), kLogSliceThreshold);
  EXPECT_EQ(LogInfo::slice(exact).size(), 1u);
  // One doubled quote more makes it too long, and it is cut into
  // 262,144-character pieces.
  LogInfo over = exact;
  // The quote is written as two, so the line grows by one byte while the content keeps its length.
  over.content.back() = '"';
  EXPECT_EQ(LogInfo::slice(over).size(), 4u);

  // 600,000 characters, two of every three multibyte.
  std::string content;
  // Each round adds three characters in 1 + 2 + 3 = 6 bytes, so counting bytes and counting
  // characters would cut at different places.
  for (int i = 0; i < 200'000; ++i) content += "a\xc3\xa9\xe4\xbd\xa0";
  LogInfo big = record("big", content);
  const auto pieces = LogInfo::slice(big);
  ASSERT_EQ(pieces.size(), 3u);
  std::string joined;
  // 600,000 - 2 * 262,144 = 75,712 characters are left for the last piece.
  const std::size_t expected[] = {262'144, 262'144, 75'712};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(vlim::common::utf8::scalar_count(pieces[i].content), expected[i]);
    // Putting the whole content back into a piece must give the original record, which shows that
    // the other fields were copied unchanged.
    LogInfo same_fields = pieces[i];
    same_fields.content = big.content;
    EXPECT_EQ(same_fields, big);
    joined += pieces[i].content;
  }
  EXPECT_EQ(joined, content);

  // Long for another reason than the content: kept whole, never dropped.
  LogInfo long_tag = record(std::string(kLogSliceThreshold, 't'), "");
  EXPECT_EQ(LogInfo::slice(long_tag).size(), 1u);
}

TEST(LogDb, LargeRecordIsStoredInConsecutiveRows) {
  TempDir dir;
  const auto key = unique_key("large");
  auto db = open_db(dir, key);
  db->send_2_writer(record("before"));
  std::string content;  // 600,000 characters in 1,200,000 bytes
  for (int i = 0; i < 200'000; ++i) content += "a\xc3\xa9\xe4\xbd\xa0";
  db->send_2_writer(record("big", content));
  db->send_2_writer(record("after"));
  ASSERT_TRUE(db->wait_until_written(3, kWait));
  auto conn = connect(db_file(dir, key));
  // The record before it took id 0, its three pieces take 1 to 3, and the next record follows at
  // 4.
  EXPECT_EQ(ids_of(conn, "big"), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(ids_of(conn, "after"), std::vector<std::int32_t>{4});
  // SQLite's length() counts characters for text, not bytes, so the numbers match the slice sizes.
  EXPECT_EQ(conn.query_all<std::int64_t>("SELECT length(content) FROM vllog WHERE tag = 'big' "
                                         "ORDER BY id")
                .value(),
            (std::vector<std::int64_t>{262'144, 262'144, 75'712}));
}

// A burst larger than the writer's batches, with a record cut into pieces
// about where the first batch ends: every row in order, at consecutive ids.
TEST(LogDb, BurstAcrossBatchesKeepsOrderAndIds) {
  TempDir dir;
  const auto key = unique_key("burst");
  auto db = open_db(dir, key);
  constexpr int kRecords = 10'000;
  constexpr int kLarge = 4095;
  // Four full pieces and one of 10 characters. Record 4095 therefore takes ids 4095 to 4099,
  // record 4096 gets 4100, and the burst ends with 10,004 rows, well inside the ring.
  const std::string large(4 * kLogSliceScalars + 10, 'x');  // five pieces
  for (int i = 0; i < kRecords; ++i) {
    db->send_2_writer(record(std::to_string(i), i == kLarge ? large : "{}"));
  }
  ASSERT_TRUE(db->wait_until_written(kRecords, kWait));
  auto conn = connect(db_file(dir, key));
  const auto rows =
      conn.query_all<std::int32_t, std::string>("SELECT id, tag FROM vllog ORDER BY id").value();
  std::vector<std::tuple<std::int32_t, std::string>> want;
  // Rebuilds the expected table: ids rise by one for each piece, and all pieces of a record share
  // its number as their tag.
  for (int i = 0, id = 0; i < kRecords; ++i) {
    for (int piece = 0; piece < (i == kLarge ? 5 : 1); ++piece) {
      want.emplace_back(id++, std::to_string(i));
    }
  }
  EXPECT_EQ(rows, want);
}

// The five records are given ids 0 to 4 in the order they are sent. "bad" fails by itself, while
// the ROLLBACK of "worse" also undoes whatever its transaction had already stored, yet "a" and "b"
// must still be in the table at the end. The ids 1 and 3 of the lost rows are not used again, so
// "c" has 4 and the later "d" has 5.
TEST(LogDb, FailedRowsAreLostAloneAndKeepTheirIds) {
  TempDir dir;
  const auto key = unique_key("failing");
  auto conn = prepare(dir, key, {});
  // One row fails on its own; another makes SQLite drop the whole transaction.
  conn.execute_batch(
          "CREATE TRIGGER refuse BEFORE INSERT ON vllog WHEN NEW.tag = 'bad'"
          " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
          "CREATE TRIGGER undo BEFORE INSERT ON vllog WHEN NEW.tag = 'worse'"
          " BEGIN SELECT RAISE(ROLLBACK, 'undone'); END;")
      .value();
  auto db = open_db(dir, key);
  const std::vector<std::string> tags = {"a", "bad", "b", "worse", "c"};
  for (const auto& t : tags) db->send_2_writer(record(t));
  // Lost records count as written too; otherwise this wait could not end.
  ASSERT_TRUE(db->wait_until_written(tags.size(), kWait));
  EXPECT_EQ(conn.query_all<std::string>("SELECT tag FROM vllog ORDER BY id").value(),
            (std::vector<std::string>{"a", "b", "c"}));
  // One line for each of the two refused rows; other tests may have added the same line, hence at
  // least.
  EXPECT_GE(dev_log().count_starting("log_db -> error inserting vllog: Sqlite { code: "), 2u);
  EXPECT_EQ(ids_of(conn, "c"), std::vector<std::int32_t>{4});
  // The writer goes on serving.
  db->send_2_writer(record("d"));
  ASSERT_TRUE(db->wait_until_written(tags.size() + 1, kWait));
  EXPECT_EQ(ids_of(conn, "d"), std::vector<std::int32_t>{5});
}

// When the insert statement cannot even be prepared, every lost row is
// still counted: the failure is reported once, and the rows it lost when the
// writer stores again.
TEST(LogDb, EveryRowLostToAnUnpreparableStatementIsCounted) {
  TempDir dir;
  const auto key = unique_key("unpreparable");
  auto db = open_db(dir, key);
  // Taken before the table is renamed, since other tests in this process log the same line.
  const auto before = dev_log().count_starting("log_db -> error inserting vllog: ");
  constexpr std::size_t kRecords = 40;
  {
    // The table goes away through the writer's own connection, which then
    // knows at once that the statement cannot be prepared. While the
    // connection is held the records gather into one or two batches.
    auto held = db->pool()->get();
    ASSERT_TRUE(held);
    (*held)->execute_batch("ALTER TABLE vllog RENAME TO vllog_gone;").value();
    // The writer needs the held connection, so these records wait in its queue until the block
    // ends and the connection goes back to the pool.
    for (std::size_t i = 0; i < kRecords; ++i) db->send_2_writer(record("lost"));
  }
  ASSERT_TRUE(db->wait_until_written(kRecords, kWait));
  // A single new line for all 40 lost rows.
  EXPECT_EQ(dev_log().count_starting("log_db -> error inserting vllog: "), before + 1);
  {
    auto held = db->pool()->get();
    ASSERT_TRUE(held);
    (*held)->execute_batch("ALTER TABLE vllog_gone RENAME TO vllog;").value();
  }
  // The first row stored after the failure is what brings out the line with the number of lost
  // rows.
  db->send_2_writer(record("kept"));
  ASSERT_TRUE(db->wait_until_written(kRecords + 1, kWait));
  EXPECT_EQ(dev_log().count_starting("log_db -> writing vllog works again: 40 rows were lost"), 1u);
  auto conn = connect(db_file(dir, key));
  // The lost rows used up ids 0 to 39, so this one gets 40.
  EXPECT_EQ(ids_of(conn, "kept"), std::vector<std::int32_t>{static_cast<std::int32_t>(kRecords)});
}

// A full disk under the log store is reported when the writes start failing
// and when they work again, with the rows lost meanwhile: not once per record.
TEST(LogDb, AFullDiskIsReportedWhenItStartsAndEndsNotPerRecord) {
  TempDir dir;
  const auto key = unique_key("full");
  auto db = open_db(dir, key);
  db->send_2_writer(record("first"));
  ASSERT_TRUE(db->wait_until_written(1, kWait));
  // Baselines for this test, as earlier tests have already added to the shared log.
  const auto errors_before = dev_log().count_level(1);
  const auto again_before = dev_log().count_starting("log_db -> writing vllog works again");
  constexpr std::size_t kRecords = 1'000;
  {
    vlim::test::FullDisk disk(dir.path() / key);
    for (std::size_t i = 0; i < kRecords; ++i) db->send_2_writer(record("lost"));
    // Waits while the disk is still full, so that all 1,000 records are tried and lost before the
    // block ends and writes can succeed again.
    ASSERT_TRUE(db->wait_until_written(1 + kRecords, kWait));
    // Makes sure that the simulated disk really refused a write; without that the test would prove
    // nothing.
    EXPECT_GE(disk.refused(), 1u);
  }
  db->send_2_writer(record("after"));
  ASSERT_TRUE(db->wait_until_written(2 + kRecords, kWait));
  // Allows a few error lines, but far fewer than one for each of the 1,000 lost records.
  EXPECT_LE(dev_log().count_level(1) - errors_before, 3u);
  const auto again = dev_log().lines_starting("log_db -> writing vllog works again");
  ASSERT_EQ(again.size(), again_before + 1);
  EXPECT_EQ(again.back(), "log_db -> writing vllog works again: 1000 rows were lost");
  auto conn = connect(db_file(dir, key));
  EXPECT_EQ(conn.query_all<std::string>("SELECT tag FROM vllog ORDER BY id").value(),
            (std::vector<std::string>{"first", "after"}));
  // The lost rows keep their ids.
  EXPECT_EQ(ids_of(conn, "after"),
            std::vector<std::int32_t>{1 + static_cast<std::int32_t>(kRecords)});
}

// While a key's database is open, another open with the same key returns the same object. The
// second folder and flag are ignored: the folder is not even created, and the flag and temporary
// folder remain those of the first open.
TEST(LogDb, OneDbLogPerAppKey) {
  TempDir dir;
  TempDir other;
  const auto key = unique_key("shared");
  auto first = open_db(dir, key);
  auto second = DBLog::try_open(key, (other.path() / "elsewhere").string(), true, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(first.get(), second->get());
  EXPECT_FALSE(std::filesystem::exists(other.path() / "elsewhere"));
  EXPECT_FALSE(first->is_harmony_os());
  EXPECT_EQ(first->tmp_dir(), dir.path() / key / "tmp");
}

TEST(LogDb, UnreadableStoredCommandsDoNotFailTheOpen) {
  TempDir dir;
  const auto key = unique_key("badcmds");
  {
    auto conn = prepare(dir, key, {});
    // The column is meant for integers, but SQLite keeps text that is no number as text, so the
    // stored row cannot be read back as a command.
    conn.execute_batch(
            "INSERT INTO log_cmd VALUES ('x', 'not a number', 2, 'p', 'u', 'i', 's', "
            "'d', 'f');")
        .value();
  }
  LogUploadTimings quick;
  quick.request = std::chrono::seconds(5);
  // Millisecond waits between attempts keep the failing upload from slowing the test down.
  quick.retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  auto db = DBLog::try_open(key, dir.path().string(), false, {}, quick);
  ASSERT_TRUE(db) << db.error().debug();
  // The unreadable row never reaches the reporter; the next command is its
  // first. Nothing listens on port 1, so its upload fails at once.
  (*db)->send_log_cmd({"next", 1, 2, "Linux", "http://127.0.0.1:1/", "u", "s", "d", "f"});
  // A command counts as reported once it has been dealt with, even though its upload failed.
  ASSERT_TRUE((*db)->wait_until_reported(1, kWait));
  EXPECT_EQ(dev_log().count_starting("log_db -> reporter recv cmd: LogCmd { log_id: \"next\""), 1u);
  EXPECT_EQ(dev_log().count_starting("log_db -> reporter recv cmd: LogCmd { log_id: \"x\""), 0u);
}

TEST(LogDb, OpenFailures) {
  TempDir dir;
  // A plain file in the place of the store folder, so no folder can be created below it.
  std::ofstream(dir.file("plain-file")) << "x";
  const auto garbage_key = unique_key("garbage");
  std::filesystem::create_directories(dir.path() / garbage_key);
  // Text where SQLite expects its file header, so the file exists but is not a database.
  std::ofstream(db_file(dir, garbage_key)) << std::string(4096, 'g');
  struct Case {
    std::string key;
    std::string store;
  };
  // A key that cannot name a folder is refused before anything is made.
  const std::string absent = (dir.path() / "absent").string();
  const std::vector<Case> cases = {
      {"", absent},
      {"..", absent},
      {"a/b", absent},
      {"a\nb", absent},
      {std::string(256, 'k'), absent},
      {"key\xff\xfe", absent},  // not UTF-8, as the user database refuses it
      {unique_key("under-a-file"), dir.file("plain-file")},
      {garbage_key, dir.path().string()},
  };
  // Both counts are taken before the loop. Each case must add one OpenFailed line, but only the
  // last two, whose keys are valid folder names, get as far as the line that shows the key.
  const auto errors_before = dev_log().count_starting("Error: OpenFailed(");
  const auto opens_before =
      dev_log().count_starting("log_db -> initialize_log_database: app_key: ");
  for (const auto& c : cases) {
    auto db = DBLog::try_open(c.key, c.store, false, {});
    ASSERT_FALSE(db) << c.key;
    EXPECT_EQ(db.error().kind, LogDbError::Kind::OpenFailed) << c.key;
  }
  // A file that is no database already fails when the connection is made.
  EXPECT_EQ(dev_log().count_starting("Error: OpenFailed("), errors_before + cases.size());
  // A key that cannot name a folder, or is not text, is refused before it is
  // written to the developer log, where its line break would forge a line.
  EXPECT_EQ(dev_log().count_starting("log_db -> initialize_log_database: app_key: "),
            opens_before + 2);
  // None of the refused keys may leave even the store folder behind.
  EXPECT_FALSE(std::filesystem::exists(absent));
  std::string longest = unique_key("longest");
  // 255 bytes is the longest key accepted, one less than the refused case above. The unique start
  // is kept and only the rest is filled up.
  longest.resize(255, 'k');
  EXPECT_TRUE(DBLog::try_open(longest, absent, false, {}));
  // A failed open is not remembered.
  std::filesystem::remove(db_file(dir, garbage_key));
  // With the broken file gone, the same key opens normally and a new database is created.
  EXPECT_TRUE(DBLog::try_open(garbage_key, dir.path().string(), false, {}));
}

// A missing row has its own error kind, while a failure reported by SQLite becomes an I/O error
// that carries only SQLite's message.
TEST(LogDb, SqlErrorsConvert) {
  EXPECT_EQ(log_db_error_from_sql(sql::SqlError::not_found()),
            LogDbError::of(LogDbError::Kind::TargetNotFound));
  TempDir dir;
  auto conn = connect(dir.file("x.db"));
  auto failed = conn.execute("SELECT * FROM missing");
  ASSERT_FALSE(failed);
  EXPECT_EQ(log_db_error_from_sql(failed.error()), LogDbError::io_error("no such table: missing"));
}

// Both ways of logging, info with ready-made content and flush with a record filled in by the
// host, end up in the same writer queue. The logger is destroyed before the wait, so what it has
// sent must not depend on it, and the database goes on taking records directly, with id 2 next.
TEST(LogDb, LoggerFeedsTheWriterAndOutlivesNothing) {
  TempDir dir;
  const auto key = unique_key("logger");
  auto db = open_db(dir, key);
  {
    Logger logger("sess", db);
    logger.info("P-a-T", Logger::create_log_content("k", {1}), 3, "f.cpp:1:1");
    InsertLogInfo host;
    host.tag = "host";
    logger.flush(std::move(host));
  }
  ASSERT_TRUE(db->wait_until_written(2, kWait));
  auto conn = connect(db_file(dir, key));
  EXPECT_EQ(conn.query_all<std::string>("SELECT content FROM vllog ORDER BY id").value(),
            (std::vector<std::string>{R"({"k":1})", ""}));
  // The database outlives the logger.
  db->send_2_writer(record("later"));
  ASSERT_TRUE(db->wait_until_written(3, kWait));
  EXPECT_EQ(ids_of(conn, "later"), std::vector<std::int32_t>{2});
}
