#pragma once
// An engine handle with shortened durations, whose records a test reads, and
// what the listener tests share: running engine code on the engine's own
// threads and gates that hold a listener call until the test lets it go.

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/store/db_agent.h"
#include "tests/engine_sync/engine_sync_support.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/gate.h"
#include "tests/support/log_listener_records.h"
#include "tests/support/temp_dir.h"

namespace vlim::test {

using testing::kDeadline;

inline Timeouts short_timeouts() {
  Timeouts t;
  t.searchable_words_answer = Millis{300};
  t.destruct_tick = Millis{40};
  return t;
}

struct ListenerEngine {
  explicit ListenerEngine(Timeouts timeouts = short_timeouts())
      : sync(make(dir, timeouts)),
        engine(sync.context()),
        records(std::make_unique<LogListenerRecords>(engine->logger)) {}
  ~ListenerEngine() {
    if (opened)
      (void)run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
        co_await e->db_agent().close();
      }(engine));
    (void)sync.shutdown();
  }

  // Runs `task` on the engine's runtime and waits for its value.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = start(std::move(task));
    if (done.wait_for(kDeadline) != std::future_status::ready) {
      throw std::runtime_error("an engine task did not end");
    }
    return done.get();
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(*engine->runtime(), std::move(task), asio::use_future);
  }

  // Opens the user database of "me".
  void open() {
    auto opened_db = run(
        [](std::shared_ptr<EngineContext> e, std::string folder) -> asio::awaitable<Result<void>> {
          co_return co_await e->db_agent().try_open(e, std::move(folder), "me");
        }(engine, (dir.path() / "app").string()));
    if (!opened_db) throw std::runtime_error("the user database did not open");
    opened = true;
  }

  TempDir dir;
  EngineSync sync;
  std::shared_ptr<EngineContext> engine;
  std::unique_ptr<LogListenerRecords> records;
  bool opened = false;

 private:
  static EngineSync make(const TempDir& dir, Timeouts timeouts) {
    auto made =
        EngineAsync::try_new(handle_config(dir.path() / "store", "listeners-app"), timeouts);
    if (!made) throw std::runtime_error("the engine could not be built");
    return EngineSync::new_(std::move(*made));
  }
};

}  // namespace vlim::test
