#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sql/connection.h"
#include "common/sql/cut.h"
#include "common/sql/migration.h"
#include "common/sql/pool.h"
#include "common/sql/transaction.h"
#include "tests/support/temp_dir.h"

using namespace vlim::common::sql;
using vlim::test::TempDir;

namespace {

Connection open_db(const std::string& path, std::optional<std::string> key = std::nullopt) {
  OpenOptions options;
  options.key = std::move(key);
  auto conn = Connection::open(path, options);
  if (!conn) throw std::runtime_error(conn.error().debug());
  return std::move(*conn);
}

std::int64_t count(Connection& conn, const std::string& table) {
  return conn.query_one<std::int64_t>("SELECT count(*) FROM " + table).value();
}

}  // namespace

TEST(Sql, TypedValuesRoundTrip) {
  TempDir dir;
  auto conn = open_db(dir.file("t.db"));
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (v);"));
  const auto check = [&](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    ASSERT_TRUE(conn.execute("DELETE FROM t"));
    ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (?1)", value));
    auto back = conn.query_one<T>("SELECT v FROM t");
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(*back, value);
  };
  check(std::numeric_limits<std::int8_t>::min());
  check(std::numeric_limits<std::uint8_t>::max());
  check(std::numeric_limits<std::int16_t>::min());
  check(std::numeric_limits<std::uint16_t>::max());
  check(std::numeric_limits<std::int32_t>::min());
  check(std::numeric_limits<std::uint32_t>::max());
  check(std::numeric_limits<std::int64_t>::min());
  check(std::numeric_limits<std::int64_t>::max());
  check(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  check(true);
  check(false);
  check(-0.25);
  check(std::string("a\0b \xe4\xbd\xa0", 6));
  check(std::string());
  check(std::vector<std::uint8_t>{0, 255, 7});
  check(std::optional<std::string>());
  check(std::optional<std::string>("x"));
  check(std::optional<std::int32_t>(-5));

  // An empty blob is a zero-length blob, not NULL.
  ASSERT_TRUE(conn.execute("DELETE FROM t"));
  ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (?1)", Blob{}));
  EXPECT_EQ(conn.query_one<std::string>("SELECT typeof(v) FROM t").value(), "blob");
}

TEST(Sql, ConversionsThatDoNotFitFail) {
  TempDir dir;
  auto conn = open_db(dir.file("t.db"));
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (v);"));
  const auto read_after_insert = [&](auto stored, auto wanted) {
    using W = decltype(wanted);
    conn.execute("DELETE FROM t").value();
    conn.execute("INSERT INTO t (v) VALUES (?1)", stored).value();
    auto r = conn.query_one<W>("SELECT v FROM t");
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, SqlError::Kind::Unreadable) << r.error().debug();
    }
  };
  read_after_insert(300, std::int8_t{});
  read_after_insert(-1, std::uint32_t{});
  read_after_insert(std::int64_t{1} << 40, std::int32_t{});
  read_after_insert(nullptr, std::int64_t{});
  read_after_insert(nullptr, std::string());
  read_after_insert("12", std::int64_t{});
  read_after_insert(1.5, std::int64_t{});

  auto too_big =
      conn.execute("INSERT INTO t (v) VALUES (?1)", std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, SqlError::Kind::Conversion);
  EXPECT_EQ(count(conn, "t"), 1);
}

TEST(Sql, QueriesAndErrors) {
  TempDir dir;
  auto conn = open_db(dir.file("t.db"));
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"));
  EXPECT_EQ(
      conn.execute("INSERT INTO t (id, name) VALUES (?1, ?2), (?3, ?4)", 1, "a", 2, "b").value(),
      2);

  auto none = conn.query_one<std::string>("SELECT name FROM t WHERE id = ?1", 9);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_not_found());
  EXPECT_EQ(conn.query_optional<std::string>("SELECT name FROM t WHERE id = ?1", 9).value(),
            std::nullopt);
  const auto rows =
      conn.query_all<std::int64_t, std::string>("SELECT id, name FROM t ORDER BY id").value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<1>(rows[1]), "b");

  auto dup = conn.execute("INSERT INTO t (id, name) VALUES (?1, ?2)", 1, "c");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, SqlError::Kind::Sqlite);
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos);
  // The failed statement went back to the cache in a usable state.
  EXPECT_TRUE(conn.execute("INSERT INTO t (id, name) VALUES (?1, ?2)", 3, "c"));

  auto bad = conn.execute("SELEC nothing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_FALSE(conn.prepare("SELECT 1; SELECT 2"));
  EXPECT_FALSE(conn.execute("SELECT ?1", 1, 2));  // more values than parameters
  auto missing_column = conn.query_one<std::int64_t, std::string>("SELECT 1");
  ASSERT_FALSE(missing_column);
  EXPECT_EQ(missing_column.error().kind, SqlError::Kind::Unreadable);
}

TEST(Sql, SameStatementNestedWhileInUse) {
  TempDir dir;
  auto conn = open_db(dir.file("t.db"));
  ASSERT_TRUE(
      conn.execute_batch("CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  const std::string sql = "SELECT id FROM t WHERE id >= ?1 ORDER BY id";
  auto outer = conn.prepare(sql).value();
  ASSERT_TRUE(outer->bind_all(1));
  std::vector<std::int64_t> seen;
  while (outer->step().value()) {
    const auto id = outer->get<std::int64_t>(0).value();
    // The cached statement is in use, so this prepares a second one.
    seen.push_back(conn.query_all<std::int64_t>(sql, id).value().size());
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 2, 1}));
}

// A write mark moves with every write that can change what a read gives:
// rows changed through the connection (committed or not), a commit of
// another connection, a change of the schema; a read, a write that changes
// no row and a new connection to the same file never give an earlier mark.
TEST(Sql, WriteMarkMovesWithEveryWrite) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  auto conn = open_db(path);
  ASSERT_TRUE(
      conn.execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
                         "INSERT INTO t VALUES (1, 'a');"));
  auto other = open_db(path);
  struct Case {
    const char* name;
    std::function<void()> step;
    bool moves;
  };
  const Case cases[] = {
      {"a read", [&] { (void)count(conn, "t"); }, false},
      {"a read of the other connection", [&] { (void)count(other, "t"); }, false},
      {"an update that matches no row",
       [&] { ASSERT_TRUE(conn.execute("UPDATE t SET v = 'x' WHERE id = 99")); }, false},
      {"an insert", [&] { ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (2, 'b')")); }, true},
      {"an update", [&] { ASSERT_TRUE(conn.execute("UPDATE t SET v = 'c' WHERE id = 2")); }, true},
      {"a write rolled back",
       [&] { ASSERT_TRUE(conn.execute_batch("BEGIN; DELETE FROM t WHERE id = 2; ROLLBACK;")); },
       true},
      {"a commit of the other connection",
       [&] { ASSERT_TRUE(other.execute("INSERT INTO t VALUES (3, 'd')")); }, true},
      {"a new table", [&] { ASSERT_TRUE(conn.execute_batch("CREATE TABLE u (id INTEGER);")); },
       true},
      {"a table dropped and made again",
       [&] { ASSERT_TRUE(conn.execute_batch("DROP TABLE u; CREATE TABLE u (id INTEGER);")); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WriteMark before = conn.write_mark().value();
    c.step();
    EXPECT_EQ(conn.write_mark().value() != before, c.moves);
  }
  const WriteMark last = conn.write_mark().value();
  auto again = open_db(path);
  EXPECT_NE(again.write_mark().value(), last);
  EXPECT_NE(again.write_mark().value(), other.write_mark().value());
}

TEST(Sql, KeyedDatabase) {
  TempDir dir;
  const auto path = dir.file("k.db");
  {
    auto conn = open_db(path, "secret-key");
    ASSERT_TRUE(
        conn.execute_batch("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('hidden-text');"));
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(bytes.find("hidden-text"), std::string::npos);

  for (const std::optional<std::string>& wrong :
       {std::optional<std::string>("other"), std::optional<std::string>()}) {
    OpenOptions options;
    options.key = wrong;
    auto conn = Connection::open(path, options);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().code, SQLITE_NOTADB) << conn.error().debug();
    EXPECT_EQ(conn.error().message.find("other"), std::string::npos);
  }
  auto conn = open_db(path, "secret-key");
  EXPECT_EQ(conn.query_one<std::string>("SELECT v FROM t").value(), "hidden-text");

  OpenOptions empty_key;
  empty_key.key = "";
  EXPECT_FALSE(Connection::open(dir.file("empty-key.db"), empty_key));

  OpenOptions no_create;
  no_create.create = false;
  EXPECT_FALSE(Connection::open(dir.file("missing.db"), no_create));
}

TEST(Sql, TransactionsAndSavepoints) {
  TempDir dir;
  auto conn = open_db(dir.file("t.db"));
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (v INTEGER);"));
  {
    auto tx = Transaction::begin(conn).value();
    conn.execute("INSERT INTO t VALUES (1)").value();
  }  // dropped without commit
  EXPECT_EQ(count(conn, "t"), 0);
  EXPECT_TRUE(conn.autocommit());

  {
    auto tx = Transaction::begin(conn, TransactionMode::Immediate).value();
    conn.execute("INSERT INTO t VALUES (1)").value();
    {
      auto sp = Savepoint::begin(conn).value();
      conn.execute("INSERT INTO t VALUES (2)").value();
    }  // rolled back to the savepoint only
    auto kept = Savepoint::begin(conn).value();
    conn.execute("INSERT INTO t VALUES (3)").value();
    ASSERT_TRUE(kept.release());
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(conn.query_all<int>("SELECT v FROM t ORDER BY v").value(), (std::vector<int>{1, 3}));

  // A savepoint outside any transaction acts as one.
  {
    auto sp = Savepoint::begin(conn).value();
    conn.execute("INSERT INTO t VALUES (4)").value();
    ASSERT_TRUE(sp.release());
  }
  EXPECT_EQ(count(conn, "t"), 3);

  auto failed = in_transaction(conn, TransactionMode::Deferred, [&]() -> SqlResult<int> {
    conn.execute("INSERT INTO t VALUES (5)").value();
    return std::unexpected(SqlError::of(SqlError::Kind::Conversion, "stop"));
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(count(conn, "t"), 3);
  EXPECT_EQ(in_transaction(conn, TransactionMode::Deferred,
                           [&]() -> SqlResult<std::int64_t> {
                             return conn.execute("INSERT INTO t VALUES (5)");
                           })
                .value(),
            1);
  EXPECT_EQ(count(conn, "t"), 4);
}

TEST(Sql, TransactionRolledBackBySqliteIsNotCommitted) {
  TempDir dir;
  auto conn = open_db(dir.file("t.db"));
  ASSERT_TRUE(
      conn.execute_batch("CREATE TABLE t (v INTEGER);"
                         "CREATE TRIGGER abort_all BEFORE INSERT ON t WHEN NEW.v < 0"
                         " BEGIN SELECT RAISE(ROLLBACK, 'negative'); END;"));
  auto tx = Transaction::begin(conn).value();
  conn.execute("INSERT INTO t VALUES (1)").value();
  EXPECT_FALSE(conn.execute("INSERT INTO t VALUES (-1)"));
  // The earlier insert is gone with the whole transaction; committing must
  // not pretend otherwise, and later statements must not run in autocommit
  // under the belief that they are part of it.
  auto committed = tx.commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind, SqlError::Kind::TransactionLost);
  EXPECT_EQ(count(conn, "t"), 0);
}

// Commits gather the pages they write to the write-ahead log into a few
// large writes. Another connection that reads while the writer stays open
// (the log not yet copied into the database) must find every committed
// page in the file, whatever the writer's sync mode; a transaction larger
// than the gathering bound and than one platform write must go through.
TEST(Sql, CommittedLogPagesAreInTheFileForOtherConnections) {
  struct Case {
    const char* sync;
    std::optional<std::string> key;
  };
  for (const Case& c : {Case{"FULL", std::nullopt}, Case{"NORMAL", std::nullopt},
                        Case{"OFF", std::nullopt}, Case{"NORMAL", "secret-key"}}) {
    SCOPED_TRACE(std::string(c.sync) + (c.key ? " keyed" : ""));
    TempDir dir;
    const auto path = dir.file("w.db");
    auto writer = open_db(path, c.key);
    ASSERT_TRUE(
        writer.execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                             "PRAGMA synchronous=" +
                             std::string(c.sync) + "; CREATE TABLE t (v BLOB);"));
    auto reader = open_db(path, c.key);
    EXPECT_EQ(count(reader, "t"), 0);

    // 1.25 MiB in one transaction, then small ones, each seen at once.
    {
      auto tx = Transaction::begin(writer).value();
      for (int i = 0; i < 160; ++i) writer.execute("INSERT INTO t VALUES (zeroblob(8192))").value();
      ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(count(reader, "t"), 160);
    for (int i = 1; i <= 3; ++i) {
      writer.execute("INSERT INTO t VALUES (randomblob(100))").value();
      EXPECT_EQ(count(reader, "t"), 160 + i);
    }
    EXPECT_EQ(reader.query_one<std::int64_t>("SELECT sum(length(v)) FROM t").value(),
              160 * 8192 + 300);
    EXPECT_EQ(reader.query_one<std::string>("PRAGMA integrity_check").value(), "ok");

    // A connection opened later, and the file after both are gone.
    auto late = open_db(path, c.key);
    EXPECT_EQ(count(late, "t"), 163);
    late = open_db(dir.file("other.db"));
    reader = open_db(dir.file("other.db"));
    writer = open_db(dir.file("other.db"));
    auto reopened = open_db(path, c.key);
    EXPECT_EQ(count(reopened, "t"), 163);
  }
}

TEST(Migrations, PendingWithGapsInByteOrder) {
  TempDir dir;
  auto conn = open_db(dir.file("m.db"));
  const std::vector<Migration> set = {
      {"200009", "CREATE TABLE c (v);"},
      {"200008.1", "CREATE TABLE b (v);"},
      {"200008", "CREATE TABLE a (v);"},
      {"2", "CREATE TABLE z (v);"},
  };
  ASSERT_TRUE(record_migration(conn, "200008.1"));
  const auto pending = pending_migrations(conn, set).value();
  std::vector<std::string> versions;
  for (const auto& m : pending) versions.push_back(m.version);
  EXPECT_EQ(versions, (std::vector<std::string>{"2", "200008", "200009"}));

  EXPECT_EQ(run_pending_migrations(conn, set).value(), versions);
  EXPECT_TRUE(run_pending_migrations(conn, set).value().empty());
  EXPECT_EQ(applied_migrations(conn).value(),
            (std::vector<std::string>{"2", "200008", "200008.1", "200009"}));
  EXPECT_FALSE(
      conn.query_optional<std::string>("SELECT name FROM sqlite_master WHERE name = 'b'").value());
  const auto run_on = conn.query_one<std::string>(
      "SELECT run_on FROM " + std::string(kMigrationTable) + " WHERE version = '2'");
  EXPECT_EQ(run_on.value().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
}

TEST(Migrations, FailureKeepsEarlierOnesAndNotItself) {
  TempDir dir;
  auto conn = open_db(dir.file("m.db"));
  const std::vector<Migration> set = {
      {"1", "CREATE TABLE a (v);"},
      {"2", "CREATE TABLE b (v); CREATE TABLE a (v);"},
      {"3", "CREATE TABLE c (v);"},
  };
  auto r = run_pending_migrations(conn, set);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("already exists"), std::string::npos);
  EXPECT_EQ(applied_migrations(conn).value(), std::vector<std::string>{"1"});
  // The failing migration's first statement was undone with it.
  EXPECT_FALSE(
      conn.query_optional<std::string>("SELECT name FROM sqlite_master WHERE name = 'b'").value());
  EXPECT_TRUE(conn.autocommit());
}

// Two openers of one new file (a close that cut an open short, then the next
// open) both read the same versions as pending; the later one must not run
// again what the other has recorded since. The first script stands in for
// that other opener: it applies and records "2" while the runner still holds
// "2" as pending.
TEST(Migrations, AVersionRecordedMeanwhileIsNotRunAgain) {
  TempDir dir;
  auto conn = open_db(dir.file("m.db"));
  const std::vector<Migration> set = {
      {"1", "CREATE TABLE a (v);"},
      {"2", "CREATE TABLE b (v);"},
  };
  auto ran = run_pending_migrations(conn, set, [&](Connection& c, std::string_view script) {
    if (auto r = c.execute_batch(script); !r) return r;
    if (script.find("TABLE a") == std::string_view::npos) return SqlResult<void>();
    if (auto r = c.execute_batch("CREATE TABLE b (v);"); !r) return r;
    return record_migration(c, "2");
  });
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran.value(), std::vector<std::string>{"1"});
  EXPECT_EQ(applied_migrations(conn).value(), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(conn.autocommit());
}

TEST(Migrations, ScriptsSplitWhereSqliteEndsAStatement) {
  const struct {
    std::string script;
    std::vector<std::string_view> statements;
  } cases[] = {
      {"CREATE TABLE a (v);\nINSERT INTO a VALUES ('x;y');\n",
       {"CREATE TABLE a (v);", "\nINSERT INTO a VALUES ('x;y');"}},
      {"SELECT \"a;\" -- not; the end\n;SELECT 2",
       {"SELECT \"a;\" -- not; the end\n;", "SELECT 2"}},
      {"SELECT /* ; */ 1;  \n", {"SELECT /* ; */ 1;"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(split_statements(c.script), c.statements);
  }
  // A script run statement by statement, through the runner given.
  TempDir dir;
  auto conn = open_db(dir.file("m.db"));
  std::vector<std::string> seen;
  const std::vector<Migration> set = {{"1", "CREATE TABLE a (v); INSERT INTO a VALUES (1);"}};
  ASSERT_TRUE(run_pending_migrations(conn, set, [&](Connection& c, std::string_view script) {
    for (const auto statement : split_statements(script)) {
      seen.emplace_back(statement);
      if (auto ran = c.execute_batch(statement); !ran) return ran;
    }
    return SqlResult<void>();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"CREATE TABLE a (v);", " INSERT INTO a VALUES (1);"}));
  EXPECT_EQ(count(conn, "a"), 1);
}

TEST(Migrations, UnusableSetsAreRefused) {
  TempDir dir;
  auto conn = open_db(dir.file("m.db"));
  const std::string fifty_chars(48, 'x');
  const std::vector<std::vector<Migration>> bad = {
      {{"", "SELECT 1;"}},
      {{std::string(51, '1'), "SELECT 1;"}},
      {{"1", "SELECT 1;"}, {"1", "SELECT 2;"}},
  };
  for (const auto& set : bad) {
    auto r = run_pending_migrations(conn, set);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SqlError::Kind::InvalidMigration);
  }
  // 50 characters are fine even when they take more bytes.
  const std::vector<Migration> ok = {{fifty_chars + "\xc3\xa9\xc3\xa9", "SELECT 1;"}};
  EXPECT_TRUE(run_pending_migrations(conn, ok));
}

TEST(SqlPool, TimedCheckout) {
  TempDir dir;
  const auto path = dir.file("p.db");
  int opened = 0;
  auto pool = ConnectionPool::open(
                  [&]() -> SqlResult<Connection> {
                    ++opened;
                    return Connection::open(path);
                  },
                  std::chrono::seconds(30))
                  .value();
  EXPECT_EQ(opened, 1);
  {
    auto held = pool->get().value();
    auto timed_out = pool->get(std::chrono::milliseconds(20));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, SqlError::Kind::PoolTimeout);

    auto waiter = std::async(std::launch::async, [&] { return pool->get().has_value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held->execute_batch("CREATE TABLE t (v);").value();
    { auto released = std::move(held); }
    EXPECT_TRUE(waiter.get());
  }
  {
    auto conn = pool->get().value();
    conn.discard();
  }
  auto reopened = pool->get().value();
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(count(*reopened, "t"), 0);

  auto failing = ConnectionPool::open(
      [&]() { return Connection::open(dir.file("no/such/dir.db")); }, std::chrono::seconds(1));
  EXPECT_FALSE(failing);
}

TEST(SqlPool, ValidatorChecksIdleConnectionsAndDropsFailedOnes) {
  TempDir dir;
  const auto path = dir.file("v.db");
  int opened = 0;
  int checked = 0;
  bool fail_next = false;
  auto pool = ConnectionPool::open(
                  [&]() -> SqlResult<Connection> {
                    ++opened;
                    return Connection::open(path);
                  },
                  std::chrono::seconds(30),
                  [&](Connection& conn) -> SqlResult<void> {
                    ++checked;
                    if (fail_next) {
                      fail_next = false;
                      return std::unexpected(SqlError::sqlite(1, "not valid"));
                    }
                    return conn.execute_batch("SELECT 1;");
                  })
                  .value();
  { auto conn = pool->get().value(); }
  EXPECT_EQ(checked, 1);
  fail_next = true;
  auto refused = pool->get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "not valid");
  // The refused connection is gone; the fresh one is not checked again.
  { auto conn = pool->get().value(); }
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(checked, 2);
}

// A virtual table whose xCommit cuts the cut its holder names: SQLite calls
// it once the database's own commit has gone through, before the statement
// returns, so the cut comes in the window between the two.
struct CutHolder {
  Cut* cut = nullptr;
};
struct CutOnCommit {
  sqlite3_vtab base{};
  CutHolder* holder = nullptr;
};
int vt_create(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  if (const int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(v INTEGER)"); rc != SQLITE_OK) {
    return rc;
  }
  auto* table = new CutOnCommit;
  table->holder = static_cast<CutHolder*>(aux);
  *out = &table->base;
  return SQLITE_OK;
}
int vt_disconnect(sqlite3_vtab* table) {
  delete reinterpret_cast<CutOnCommit*>(table);
  return SQLITE_OK;
}
int vt_best_index(sqlite3_vtab*, sqlite3_index_info*) {
  return SQLITE_OK;
}
int vt_open(sqlite3_vtab*, sqlite3_vtab_cursor** cursor) {
  *cursor = new sqlite3_vtab_cursor{};
  return SQLITE_OK;
}
int vt_close(sqlite3_vtab_cursor* cursor) {
  delete cursor;
  return SQLITE_OK;
}
int vt_filter(sqlite3_vtab_cursor*, int, const char*, int, sqlite3_value**) {
  return SQLITE_OK;
}
int vt_next(sqlite3_vtab_cursor*) {
  return SQLITE_OK;
}
int vt_eof(sqlite3_vtab_cursor*) {
  return 1;
}
int vt_column(sqlite3_vtab_cursor*, sqlite3_context*, int) {
  return SQLITE_OK;
}
int vt_rowid(sqlite3_vtab_cursor*, sqlite3_int64* rowid) {
  *rowid = 0;
  return SQLITE_OK;
}
int vt_update(sqlite3_vtab*, int, sqlite3_value**, sqlite3_int64* rowid) {
  *rowid = 1;
  return SQLITE_OK;
}
int vt_nothing(sqlite3_vtab*) {
  return SQLITE_OK;
}
int vt_commit(sqlite3_vtab* table) {
  if (Cut* cut = reinterpret_cast<CutOnCommit*>(table)->holder->cut) cut->cut();
  return SQLITE_OK;
}

// A cut that comes once a write has committed, while SQLite still looks at
// the progress handler before the statement returns, leaves the write as
// it was: committed and told so, never reported as cut. Inserts of 1 to 300
// rows put that last look at every place between two regular ones.
TEST(SqlCut, AWriteThatCommittedIsNotReportedAsCut) {
  TempDir dir;
  auto conn = open_db(dir.file("cut.db"));
  sqlite3_module module{};
  module.xCreate = module.xConnect = vt_create;
  module.xBestIndex = vt_best_index;
  module.xDisconnect = module.xDestroy = vt_disconnect;
  module.xOpen = vt_open;
  module.xClose = vt_close;
  module.xFilter = vt_filter;
  module.xNext = vt_next;
  module.xEof = vt_eof;
  module.xColumn = vt_column;
  module.xRowid = vt_rowid;
  module.xUpdate = vt_update;
  module.xBegin = module.xSync = module.xRollback = vt_nothing;
  module.xCommit = vt_commit;
  CutHolder holder;
  ASSERT_EQ(sqlite3_create_module(conn.handle(), "cut_on_commit", &module, &holder), SQLITE_OK);
  ASSERT_TRUE(
      conn.execute_batch("PRAGMA synchronous = OFF;"
                         "CREATE VIRTUAL TABLE committed USING cut_on_commit;"
                         "CREATE TABLE t (v INTEGER);"
                         "CREATE TRIGGER t_written AFTER INSERT ON t BEGIN "
                         "INSERT INTO committed (v) VALUES (new.v); END;"));
  std::int64_t rows = 0;
  for (int n = 1; n <= 300; ++n) {
    Cut cut;
    holder.cut = &cut;
    {
      CutScope scope(conn, cut);
      const auto written =
          conn.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                       std::to_string(n) + ") INSERT INTO t (v) SELECT x FROM c");
      ASSERT_TRUE(written) << n << " rows: " << written.error().debug();
      EXPECT_EQ(*written, n);
      EXPECT_TRUE(cut.is_cut());
    }
    holder.cut = nullptr;
    rows += n;
    ASSERT_EQ(count(conn, "t"), rows) << n;
  }
}

// A cut stops a statement that would run for ever, from another thread, and
// leaves nothing of the work under it uncommitted-yet-kept: a transaction
// it finds open is rolled back whole, one committed before it stays, and
// once its scope has gone the connection works as before.
TEST(SqlCut, StopsARunningStatementAndEveryLaterCommit) {
  TempDir dir;
  auto conn = open_db(dir.file("cut.db"));
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (v INTEGER);"));
  ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (1)"));

  Cut cut;
  {
    CutScope scope(conn, cut);
    // Committed before the cut: kept.
    ASSERT_TRUE(in_transaction(conn, TransactionMode::Deferred,
                               [&] { return conn.execute("INSERT INTO t (v) VALUES (2)"); }));
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (3)"));
    std::promise<void> started;
    std::thread cutter([&] {
      started.get_future().wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cut.cut();
    });
    started.set_value();
    auto endless = conn.query_one<std::int64_t>(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
        "SELECT count(*) FROM c");
    cutter.join();
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().code, SQLITE_INTERRUPT) << endless.error().debug();
    // A short statement may still run, but what it wrote never commits:
    // neither the open transaction nor a write on its own.
    (void)conn.execute("INSERT INTO t (v) VALUES (4)");
    EXPECT_FALSE(tx->commit());
    EXPECT_TRUE(conn.autocommit());
    EXPECT_FALSE(conn.execute("INSERT INTO t (v) VALUES (5)"));
  }
  EXPECT_EQ(conn.query_all<std::int64_t>("SELECT v FROM t ORDER BY v").value(),
            (std::vector<std::int64_t>{1, 2}));
  // The scope has gone: the same connection writes again.
  EXPECT_TRUE(conn.execute("INSERT INTO t (v) VALUES (6)"));
  EXPECT_EQ(count(conn, "t"), 3);
}
