#pragma once
// A statement held inside the user's store: a trigger on the engine's own
// connection to the open database that reads a long table a row a
// millisecond until let go. SQLite counts its steps as for any long
// statement, so a cut (the login's end) stops it like one. The connection
// shares the hold's state: a statement that fires the trigger after the
// hold has gone (a test that stopped at a failed assertion) passes, as after
// release().
//
//   StoreHold hold;
//   run(hold.install(engine, "AFTER INSERT ON vlt_message"));
//   ... the statement that fires it waits; hold.wait_entered() ...
//   hold.release();
//
// What comes in the window a real store leaves between a caller's read and
// its write (the row deleted meanwhile) is given as `then`: statements the
// trigger runs inside the held statement once let go, before its own write
// (with "BEFORE UPDATE ON vlt_message WHEN OLD.id = 5" and
// "DELETE FROM vlt_message WHERE id = OLD.id;", an UPDATE of row 5 finds
// the row gone and changes none).

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "common/sql/connection.h"
#include "common/sql/pool.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/store/db_agent.h"

namespace vlim::test {

class StoreHold {
 public:
  StoreHold() = default;
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;
  ~StoreHold() { release(); }

  // Puts the hold on `event` (e.g. "BEFORE UPDATE ON vlt_message") of the
  // database open in `engine`; to be run on the engine's runtime. False
  // when it could not.
  boost::asio::awaitable<bool> install(std::shared_ptr<EngineContext> engine, std::string event,
                                       std::string then = {}) {
    auto done = co_await engine->db_agent().for_host_call().run<bool>(
        [this, event, then](const DbSqlite& db) -> boost::asio::awaitable<DbResult<bool>> {
          auto conn = db.pool()->get();
          if (!conn) co_return false;
          // SQLite deletes its copy of the state with the function (also when
          // the call fails).
          if (sqlite3_create_function_v2((*conn)->handle(), "vlim_test_held", 0, SQLITE_UTF8,
                                         new std::shared_ptr<State>(state_), &held, nullptr,
                                         nullptr, &drop) != SQLITE_OK) {
            co_return false;
          }
          co_return (*conn)
              ->execute_batch(
                  "CREATE TEMP TABLE hold_rows (x);"
                  "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                  "WHERE x < 100000) INSERT INTO temp.hold_rows SELECT x FROM c;"
                  "CREATE TEMP TRIGGER vlim_test_hold " +
                  event +
                  " BEGIN SELECT 1 FROM temp.hold_rows WHERE NOT vlim_test_held() LIMIT 1; " +
                  then + " END;")
              .has_value();
        });
    co_return done.value_or(false);
  }

  // Whether a statement has come to the hold within `within`.
  bool wait_entered(std::chrono::milliseconds within = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (state_->entered.load() == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void release() { state_->held.store(false); }

 private:
  struct State {
    std::atomic<bool> held{true};
    std::atomic<int> entered{0};
  };

  static void held(sqlite3_context* context, int, sqlite3_value**) {
    State& state = **static_cast<std::shared_ptr<State>*>(sqlite3_user_data(context));
    const bool holding = state.held.load();
    if (holding) {
      state.entered.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sqlite3_result_int(context, holding ? 1 : 0);
  }
  static void drop(void* state) { delete static_cast<std::shared_ptr<State>*>(state); }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vlim::test
