// A commit that reports success keeps its data, whatever the connection's
// sync mode, with and without the layer that gathers the log's writes: a
// file-size limit makes the log's writes fail right at the commit.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "common/sql/wal_batch_vfs.h"
#include "tests/support/temp_dir.h"

namespace vlim::test {
namespace {

// Writes past `limit` bytes of any file fail (EFBIG instead of the signal)
// while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = limit;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
  bool ok_ = false;
};

sqlite3* open(const std::string& path, const char* vfs) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errstr(rc);
  return db;
}

int exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

std::int64_t count(sqlite3* db, const std::string& where) {
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT count(*) FROM t WHERE " + where;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
  const std::int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return n;
}

struct Case {
  const char* sync;
  bool layer;
};

class WalCommit : public ::testing::TestWithParam<Case> {};

TEST_P(WalCommit, CommitThatCannotBeWrittenFailsAndOneThatReturnsSuccessStays) {
  const Case& c = GetParam();
  const char* vfs = c.layer ? common::sql::wal_batch_vfs_name() : nullptr;
  if (c.layer) ASSERT_NE(vfs, nullptr);
  TempDir dir;
  const std::string path = dir.file("w.db");
  sqlite3* db = open(path, vfs);
  ASSERT_EQ(exec(db, std::string("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                                 "PRAGMA synchronous=") +
                         c.sync + "; CREATE TABLE t (v BLOB); INSERT INTO t VALUES (x'01');"),
            SQLITE_OK);
  const auto log_size = std::filesystem::file_size(path + "-wal");

  int big = SQLITE_OK;
  {
    // Room for a little more log, not for the 20 KB row.
    FileSizeLimit limit(static_cast<rlim_t>(log_size + 2048));
    ASSERT_TRUE(limit.ok());
    big = exec(db, "INSERT INTO t VALUES (randomblob(20000))");
  }
  EXPECT_NE(big, SQLITE_OK) << "the 20 KB row cannot have reached the log";
  // The connection goes on; the next commit is kept.
  EXPECT_EQ(exec(db, "INSERT INTO t VALUES (x'02')"), SQLITE_OK);
  EXPECT_EQ(count(db, "length(v) = 20000"), big == SQLITE_OK ? 1 : 0);
  sqlite3_close(db);

  db = open(path, nullptr);
  EXPECT_EQ(count(db, "length(v) = 20000"), big == SQLITE_OK ? 1 : 0);
  EXPECT_EQ(count(db, "v = x'02'"), 1);
  sqlite3_close(db);
}

INSTANTIATE_TEST_SUITE_P(SyncModes, WalCommit,
                         ::testing::Values(Case{"FULL", true}, Case{"NORMAL", true},
                                           Case{"OFF", true}, Case{"FULL", false},
                                           Case{"NORMAL", false}, Case{"OFF", false}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.sync) +
                                  (info.param.layer ? "Gathered" : "Plain");
                         });

}  // namespace
}  // namespace vlim::test
