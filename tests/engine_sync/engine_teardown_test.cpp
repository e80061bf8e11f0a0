// Ending an engine: queued jobs still run, tasks cut short complete their
// callbacks with EngineDropped, no thread of the engine is left and nothing
// of it calls the host afterwards; a teardown from the engine's own threads
// is refused.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/spawn.h"
#include "logger/src/log/logger.h"
#include "tests/engine_sync/engine_sync_support.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/process_threads.h"

namespace vlim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CallRecorder;
using test::TempDir;

// A task that holds `callback` until the runtime ends (or an hour passes).
asio::awaitable<void> hold_until_stopped(PoolCallback<Result<int>> callback) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  callback(-1);
}

// The log database of an app key, with its threads, stays for the process:
// opened by a first engine, so that what a second one leaves can be told.
std::set<std::string> threads_after_warm_up(const TempDir& dir, const std::string& app_key) {
  auto warm = test::make_handle(dir, app_key);
  EXPECT_TRUE(warm.shutdown());
  return test::thread_ids();
}

// Jobs queued before the teardown all run, and the callbacks they complete
// arrive; the callbacks of tasks still running arrive once, as dropped; a
// call made after the teardown completes as dropped at once. Then no thread
// of the engine is left and its state is gone.
TEST(EngineTeardown, QueuedJobsRunAndRunningTasksCompleteAsDropped) {
  TempDir dir;
  const auto before = threads_after_warm_up(dir, "teardown-drop-app");
  CallRecorder<Result<int>> calls;
  auto sync = test::make_handle(dir, "teardown-drop-app");
  std::weak_ptr<EngineContext> state = sync.context();
  constexpr int kJobs = 20;
  for (int i = 0; i < kJobs; ++i) {
    auto cb = sync.cb_pool_once(calls.callback(i));
    sync.post([&sync, i, cb = std::move(cb)]() mutable -> asio::awaitable<void> {
      if (i % 2 == 0) {
        cb(i);
      } else {
        spawn(*sync.context()->runtime(), hold_until_stopped(std::move(cb)), "held");
      }
      co_return;
    });
  }
  ASSERT_TRUE(sync.shutdown());
  // A joined thread may still be listed a moment as shutdown returns; one
  // left running stays, and fails by its name.
  EXPECT_EQ(test::wait_threads_started_since_end(before), std::set<std::string>{});
  EXPECT_TRUE(state.expired());
  ASSERT_EQ(calls.total(), static_cast<std::size_t>(kJobs));
  for (auto& [id, list] : calls.calls()) {
    ASSERT_EQ(list.size(), 1u) << id;
    const Result<int> expected =
        id % 2 == 0 ? Result<int>(id) : Result<int>(std::unexpected(EngineError::EngineDropped));
    EXPECT_EQ(list[0].value, expected) << id;
    EXPECT_EQ(list[0].role, ThreadRole::CallbackPool) << id;
  }

  auto late = sync.cb_pool_once(calls.callback(kJobs));
  sync.post([cb = std::move(late)]() mutable -> asio::awaitable<void> {
    cb(0);
    co_return;
  });
  EXPECT_EQ(calls.calls()[kJobs].at(0).value,
            Result<int>(std::unexpected(EngineError::EngineDropped)));
  auto blocked = sync.invoke("late", []() -> asio::awaitable<int> { co_return 1; });
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), EngineError::EngineDropped);
  EXPECT_TRUE(sync.shutdown());
}

// The teardown waits for the job that runs, to its end.
TEST(EngineTeardown, WaitsForTheRunningJobToEnd) {
  TempDir dir;
  std::promise<void> started;
  std::atomic<bool> ended{false};
  auto sync = test::make_handle(dir, "teardown-wait-app");
  auto [release_tx, release_rx] = make_one_shot<int>();
  sync.post([&, rx = std::move(release_rx)]() mutable -> asio::awaitable<void> {
    started.set_value();
    (void)co_await rx.async_receive();
    ended = true;
  });
  started.get_future().wait();
  auto teardown = std::async(std::launch::async, [&] { return sync.shutdown(); });
  // Not a condition of the test's success, only a chance to see a teardown
  // that returns early.
  EXPECT_EQ(teardown.wait_for(50ms), std::future_status::timeout);
  (void)release_tx.send(1);
  ASSERT_EQ(teardown.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(teardown.get());
  EXPECT_TRUE(ended);
}

// From a result callback, a job, a task and the log listener the teardown
// would wait for its own thread: refused, and the engine goes on.
TEST(EngineTeardown, RefusedOnTheEnginesOwnThreads) {
  auto& dev = test::DevLogRecorder::install();
  TempDir dir;
  std::promise<Result<void>> from_callback, from_job, from_task, from_listener;
  std::atomic<bool> answered{false};
  auto sync = test::make_handle(dir, "teardown-refuse-app");

  auto cb = sync.cb_pool_once<Result<int>>(
      [&](Result<int>) { from_callback.set_value(sync.shutdown()); });
  sync.post([&, cb = std::move(cb)]() mutable -> asio::awaitable<void> {
    cb(0);
    from_job.set_value(sync.shutdown());
    spawn(
        *sync.context()->runtime(),
        [](EngineSync& s, std::promise<Result<void>>& out) -> asio::awaitable<void> {
          out.set_value(s.shutdown());
          co_return;
        }(sync, from_task),
        "teardown from a task");
    co_return;
  });
  auto logger = sync.context()->logger;
  logger->set_log_listener([&](logging::LogInfo info) {
    if (info.tag == "teardown-probe" && !answered.exchange(true)) {
      from_listener.set_value(sync.shutdown());
    }
  });
  logger->info("teardown-probe", "{}", 0, "");
  for (auto* p : {&from_callback, &from_job, &from_task, &from_listener}) {
    auto f = p->get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EngineError::NotSupportedYet);
  }
  logger->set_log_listener(std::nullopt);
  logger.reset();
  auto still = sync.invoke("still", []() -> asio::awaitable<int> { co_return 3; });
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, 3);
  std::size_t refusals = 0;
  for (const auto& r : dev.take()) {
    if (r.text.find("engine teardown refused on an engine thread") != std::string::npos) ++refusals;
  }
  EXPECT_EQ(refusals, 4u);
  EXPECT_TRUE(sync.shutdown());
}

// Records queued for the host's log listener are delivered before the
// teardown returns, and none after.
TEST(EngineTeardown, LogListenerIsNotCalledAfterTheTeardown) {
  TempDir dir;
  const auto before = threads_after_warm_up(dir, "teardown-log-app");
  std::atomic<bool> returned{false};
  std::atomic<int> delivered{0}, late{0};
  auto sync = test::make_handle(dir, "teardown-log-app");
  sync.context()->logger->set_log_listener([&](logging::LogInfo info) {
    if (info.tag != "teardown-record") return;
    if (returned) ++late;
    ++delivered;
  });
  constexpr int kJobs = 4, kRecords = 500;
  for (int j = 0; j < kJobs; ++j) {
    sync.post([&sync]() -> asio::awaitable<void> {
      for (int i = 0; i < kRecords; ++i)
        sync.context()->logger->debug("teardown-record", "{}", 0, "");
      co_return;
    });
  }
  ASSERT_TRUE(sync.shutdown());
  returned = true;
  EXPECT_EQ(test::wait_threads_started_since_end(before), std::set<std::string>{});
  EXPECT_EQ(late, 0);
  EXPECT_EQ(delivered, kJobs * kRecords);
}

// Eight host threads mix queued calls (half of them completed by runtime
// tasks) and blocking calls, then the engine ends: every callback runs once,
// the jobs of each host thread ran in its call order, and every blocking
// call got its own value.
TEST(EngineTeardown, ManyHostThreadsMixingCallsThenTeardown) {
  TempDir dir;
  const auto before = threads_after_warm_up(dir, "teardown-mix-app");
  constexpr int kThreads = 8, kCallsEach = 1250;
  // Sequence numbers per host thread, as the job thread saw them.
  std::vector<std::vector<int>> order(kThreads);
  CallRecorder<Result<int>> calls;
  std::atomic<int> queued_with_callback{0}, wrong_answers{0};
  auto sync = test::make_handle(dir, "teardown-mix-app");
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      for (int n = 0; n < kCallsEach; ++n) {
        if (n % 4 == 3) {
          auto r = sync.invoke("mixed", [&order, t, n]() -> asio::awaitable<int> {
            order[t].push_back(n);
            co_return t* kCallsEach + n;
          });
          if (!r || *r != t * kCallsEach + n) ++wrong_answers;
          continue;
        }
        const int id = t * kCallsEach + n;
        auto cb = sync.cb_pool_once(calls.callback(id));
        ++queued_with_callback;
        sync.post([&order, &sync, t, n, id, cb = std::move(cb)]() mutable -> asio::awaitable<void> {
          order[t].push_back(n);
          if (n % 2 == 0) {
            cb(id);
          } else {
            spawn(
                *sync.context()->runtime(),
                [](PoolCallback<Result<int>> c, int v) -> asio::awaitable<void> {
                  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms * (v % 3));
                  co_await timer.async_wait(asio::use_awaitable);
                  c(v);
                }(std::move(cb), id),
                "completes later");
          }
          co_return;
        });
      }
    });
  }
  for (auto& h : hosts) h.join();
  ASSERT_TRUE(sync.shutdown());
  EXPECT_EQ(wrong_answers, 0);
  EXPECT_EQ(test::wait_threads_started_since_end(before), std::set<std::string>{});
  EXPECT_EQ(calls.total(), static_cast<std::size_t>(queued_with_callback.load()));
  for (auto& [id, list] : calls.calls()) {
    ASSERT_EQ(list.size(), 1u) << id;
    EXPECT_EQ(list[0].role, ThreadRole::CallbackPool);
    if (list[0].value)
      EXPECT_EQ(*list[0].value, id);
    else
      EXPECT_EQ(list[0].value.error(), EngineError::EngineDropped);
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(order[t].size(), static_cast<std::size_t>(kCallsEach)) << t;
    for (int n = 0; n < kCallsEach; ++n) ASSERT_EQ(order[t][n], n) << t;
  }
}

}  // namespace
}  // namespace vlim
