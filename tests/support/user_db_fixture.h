#pragma once
// A throw-away user database on a real temporary folder, for every test of
// the user database (label user_db): an engine context with a recording
// logger and database-status listener, a blocking pool, and a runtime that
// the test thread drives until a coroutine and every task it started have
// finished.
//
//   TestUserDb t;                           // encrypted; TestUserDb t({.encrypted = false})
//   DbSqlite& db = t.db();                  // opened on first use
//   auto id = t.run(db.insert_message(m));  // DbResult<std::int64_t>
//   auto conn = t.connect();                // a second connection, for checks
//
// A test that drives the engine from a runtime of its own declares that
// runtime before the fixture: the blocking pool's jobs report to it as they
// end, and the fixture waits for the last of them as it goes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/sql/connection.h"
#include "engine/src/engine_def/database_status.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "logger/src/log/log_info.h"
#include "tests/support/temp_dir.h"

namespace boost::asio {
class io_context;
}

namespace vlim {
class MessageContent;
class WallClock;
}  // namespace vlim

namespace vlim::test {

// Records of the engine's structured log, as its host listener got them.
class LogRecords {
 public:
  void add(logging::LogInfo info);
  // Whether records are kept (they are unless switched off); a long run
  // switches it off to keep its memory flat.
  void keep(bool on);
  // Waits (up to a few seconds) for a record with `tag` whose content holds
  // `text`; true when one came.
  bool wait_for(std::string_view tag, std::string_view text);
  [[nodiscard]] std::vector<logging::LogInfo> all();

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<logging::LogInfo> records_;
  bool keep_ = true;
};

struct UserDbOptions {
  // Tests about what is stored open plain files: every encrypted open
  // derives the key again, which under the sanitizers costs more than most
  // such tests' own work, and the statements are the same.
  bool encrypted = true;
  std::string app_key = "test-app";
  std::string user_id = "test-user";
  // The migration sets; the program's own when null.
  const UserDbMigrations* migrations = nullptr;
  // The engine's clock; the system's when null.
  std::shared_ptr<const WallClock> clock;
  // Where the app folder goes; a fresh temporary folder when empty (another
  // process's fixture can open the same database this way).
  std::filesystem::path folder;
  // The engine reads every built-in content kind, not the text kind alone.
  bool builtin_types = false;
  // The blocking pool's threads. With one, its jobs run one at a time in
  // the order they were handed in, which orders the work of several
  // started calls (start()).
  std::size_t blocking_threads = 2;
};

class TestUserDb {
 public:
  explicit TestUserDb(UserDbOptions options = {});
  ~TestUserDb();
  TestUserDb(const TestUserDb&) = delete;
  TestUserDb& operator=(const TestUserDb&) = delete;

  // Runs `task` on the fixture's runtime from the test thread, until it and
  // every task it started have finished; its exception is rethrown here.
  void run(asio::awaitable<void> task);
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    run([](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
      o.emplace(co_await std::move(t));
    }(std::move(task), out));
    return std::move(*out);
  }

  // Starts `task` on the fixture's runtime and runs what is ready there (the
  // task up to its first wait for another thread, a blocking-pool job
  // among them), then returns; the next run() goes on with it and waits for
  // its end too, and rethrows what it threw.
  void start(asio::awaitable<void> task);

  // A new open of the fixture's file (with its options), as the engine does.
  DbResult<DbSqlite> open();
  // The database the fixture opened first; opens it on first use and
  // throws when that fails.
  DbSqlite& db();
  // Closes the database opened by db() (its pool goes with it).
  void close() { db_.reset(); }

  // The engine context; reset it to drop the engine.
  std::shared_ptr<EngineContext> engine;

  // What later opens use (change the app key to open with another key).
  [[nodiscard]] UserDbOptions& options() noexcept { return options_; }
  [[nodiscard]] std::filesystem::path app_folder() const {
    return (dir_ ? dir_->path() : options_.folder) / "app";
  }
  [[nodiscard]] std::filesystem::path file() const;
  // A connection of its own to the fixture's file (keyed when encrypted),
  // creating folder and file when missing.
  [[nodiscard]] common::sql::Connection connect() const;

  BlockingPool& blocking() noexcept { return *blocking_; }
  LogRecords& logs() noexcept { return *logs_; }
  // The database-status codes the host listener got since the last call.
  std::vector<DatabaseStatus> take_statuses();

  // The codes the listener got, shared with the listener itself.
  struct Statuses {
    std::mutex mutex;
    std::vector<DatabaseStatus> codes;
  };

 private:
  UserDbOptions options_;
  std::optional<TempDir> dir_;  // none when the options name a folder
  std::unique_ptr<asio::io_context> io_;
  std::shared_ptr<BlockingPool> blocking_;
  std::shared_ptr<LogRecords> logs_ = std::make_shared<LogRecords>();
  std::shared_ptr<Statuses> statuses_ = std::make_shared<Statuses>();
  // What tasks start() started threw, for the next run() to rethrow.
  std::shared_ptr<std::vector<std::exception_ptr>> started_failures_ =
      std::make_shared<std::vector<std::exception_ptr>>();
  std::optional<DbSqlite> db_;
};

// Sets the engine's database-status listener to one that records into
// `statuses` (a file of its own: the listener registry is costly to compile).
asio::awaitable<void> record_database_status(EngineContext& engine,
                                             std::shared_ptr<TestUserDb::Statuses> statuses);

// A text message (content kind "VL:TxtMsg") of a private conversation.
[[nodiscard]] MessageBox text_message(std::string target_id, std::string text);

// An image content (kind "VL:ImgMsg", counted) with a remote URL and a name,
// no local file.
[[nodiscard]] MessageContent image_content(std::string remote_url = "https://files.example/i.jpg",
                                           std::string name = "i.jpg");

// A send time (ms) for messages of the tests, in November 2023.
inline constexpr std::int64_t kSent = 1'700'000'000'000;

}  // namespace vlim::test
