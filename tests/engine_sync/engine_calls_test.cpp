// Queued and blocking calls of the engine handle, result callbacks on the
// callback pool, and the direct read of the server-time delta.

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sql/connection.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/spawn.h"
#include "logger/src/log/db_log.h"
#include "logger/src/log/logger.h"
#include "tests/engine_sync/engine_sync_support.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process_threads.h"

namespace vlim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CallRecorder;
using test::TempDir;

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

bool has_record(const std::vector<test::DevLogRecord>& records, const std::string& text) {
  for (const auto& r : records) {
    if (r.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// Jobs run one at a time on the job thread, in call order, each to its end
// (a job that awaits a timer holds the queue); a blocking call returns after
// every job queued before it, with its operation's value or Result as is.
TEST(EngineCalls, QueuedAndBlockingCallsKeepCallOrder) {
  TempDir dir;
  std::vector<int> ran;  // written by jobs only, read through a blocking call
  std::vector<ThreadRole> roles;
  auto sync = test::make_handle(dir, "calls-order-app");
  for (int i = 1; i <= 3; ++i) {
    sync.post([&ran, &roles, i]() -> asio::awaitable<void> {
      // The first job takes longest: a loop that only started jobs would
      // let the later ones overtake it.
      if (i == 1) co_await pause_for(30ms);
      ran.push_back(i);
      roles.push_back(current_thread_role());
    });
  }
  auto seen = sync.invoke("read", [&ran]() -> asio::awaitable<std::vector<int>> { co_return ran; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(roles, std::vector<ThreadRole>(3, ThreadRole::JobThread));

  auto failed = sync.invoke("fail", []() -> asio::awaitable<Result<int>> {
    co_return std::unexpected(EngineError::InvalidArgumentToken);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EngineError::InvalidArgumentToken);
  auto nothing = sync.invoke("void", []() -> asio::awaitable<void> { co_return; });
  EXPECT_TRUE(nothing);
  ASSERT_TRUE(sync.shutdown());
}

// The runtime has one worker per core the process may run on, not per core
// of the machine: a host (or a container) that gives the engine two cores
// gets two workers.
TEST(EngineCalls, TheRuntimeHasAWorkerPerCoreTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
  std::vector<int> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE && cores.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cores.push_back(cpu);
  }
  if (cores.size() < 2) GTEST_SKIP() << "fewer than two cores to choose from";
  for (const std::size_t given : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(given);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < given; ++i) CPU_SET(cores[i], &some);
    // The threads the engine starts inherit this thread's mask.
    ASSERT_EQ(::sched_setaffinity(0, sizeof(some), &some), 0);
    TempDir dir;
    const auto before = test::thread_ids();
    auto sync = test::make_handle(dir, "calls-workers-app");
    ASSERT_EQ(::sched_setaffinity(0, sizeof(all), &all), 0);
    // Each thread names itself once it runs.
    std::size_t workers = 0;
    const auto until = std::chrono::steady_clock::now() + testing::kDeadline;
    for (bool named = false; !named && std::chrono::steady_clock::now() < until;) {
      named = true;
      workers = 0;
      for (const auto& id : test::threads_started_since(before)) {
        const std::string name = test::thread_name(id);
        if (name == "vlim-worker") ++workers;
        if (!name.empty() && !name.starts_with("vlim-")) named = false;
      }
      if (!named) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(workers, given);
    ASSERT_TRUE(sync.shutdown());
  }
}

// On the job thread and on a runtime worker a blocking call would wait for
// itself or hold a worker: it is refused at once, queues nothing, and names
// the call in the developer log.
TEST(EngineCalls, BlockingCallOnARuntimeThreadIsRefusedAtOnce) {
  auto& dev = test::DevLogRecorder::install();
  TempDir dir;
  // What the jobs write to outlives the engine.
  std::promise<Result<int>> from_job;
  std::promise<Result<int>> from_task;
  auto sync = test::make_handle(dir, "calls-refuse-app");
  auto probe_ran = std::make_shared<std::atomic<bool>>(false);
  auto probe = [&sync, probe_ran] {
    return sync.invoke("probe_call", [probe_ran]() -> asio::awaitable<int> {
      probe_ran->store(true);
      co_return 1;
    });
  };

  sync.post([&from_job, probe]() -> asio::awaitable<void> {
    from_job.set_value(probe());
    co_return;
  });
  sync.post([&sync, &from_task, probe]() -> asio::awaitable<void> {
    auto runtime = sync.context()->runtime();
    spawn(
        *runtime,
        [](std::function<Result<int>()> call,
           std::promise<Result<int>>& out) -> asio::awaitable<void> {
          EXPECT_EQ(current_thread_role(), ThreadRole::RuntimeWorker);
          out.set_value(call());
          co_return;
        }(probe, from_task),
        "probe task");
    co_return;
  });
  for (auto* p : {&from_job, &from_task}) {
    auto f = p->get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EngineError::NotSupportedYet);
  }
  // Everything queued so far has run: the refused probes queued nothing.
  ASSERT_TRUE(sync.invoke("flush", []() -> asio::awaitable<int> { co_return 0; }));
  EXPECT_FALSE(probe_ran->load());
  const auto records = dev.take();
  EXPECT_TRUE(has_record(records, "blocking call refused on an engine thread: probe_call"));
  ASSERT_TRUE(sync.shutdown());
}

// A result callback runs on a pool thread, where blocking calls are served.
TEST(EngineCalls, BlockingCallFromAResultCallbackIsServed) {
  TempDir dir;
  std::promise<std::pair<ThreadRole, Result<int>>> inside;
  auto sync = test::make_handle(dir, "calls-callback-app");
  auto callback = sync.cb_pool_once<Result<int>>([&](Result<int> value) {
    auto answer =
        sync.invoke("answer", [v = *value]() -> asio::awaitable<int> { co_return v + 1; });
    inside.set_value({current_thread_role(), answer});
  });
  sync.post([cb = std::move(callback)]() mutable -> asio::awaitable<void> {
    cb(41);
    co_return;
  });
  auto f = inside.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto [role, answer] = f.get();
  EXPECT_EQ(role, ThreadRole::CallbackPool);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 42);
  ASSERT_TRUE(sync.shutdown());
}

// A wrapped callback runs once on a pool thread: a second call does
// nothing; released uncalled it gets EngineDropped (with the given second
// value for two-value callbacks).
TEST(EngineCalls, WrappedCallbackRunsExactlyOnceOnThePool) {
  TempDir dir;
  CallRecorder<Result<int>> one;
  CallRecorder<std::pair<EngineError, std::string>> two;
  auto sync = test::make_handle(dir, "calls-once-app");
  {
    auto twice = sync.cb_pool_once(one.callback(1));
    twice(7);
    twice(8);
    auto dropped = sync.cb_pool_once(one.callback(2));
    auto moved = std::move(dropped);  // the moved-from one owes nothing
  }
  {
    auto record = two.callback(3);
    auto dropped = sync.cb_pool_once2<EngineError, std::string>(
        [r = std::move(record)](EngineError e, std::string s) mutable {
          r({e, std::move(s)});
        },
        "the message");
  }
  ASSERT_TRUE(sync.shutdown());  // runs every callback handed to the pool
  auto calls = one.calls();
  ASSERT_EQ(calls[1].size(), 1u);
  EXPECT_EQ(calls[1][0].value, Result<int>(7));
  EXPECT_EQ(calls[1][0].role, ThreadRole::CallbackPool);
  ASSERT_EQ(calls[2].size(), 1u);
  EXPECT_EQ(calls[2][0].value, Result<int>(std::unexpected(EngineError::EngineDropped)));
  auto pairs = two.calls();
  ASSERT_EQ(pairs[3].size(), 1u);
  EXPECT_EQ(pairs[3][0].value.first, EngineError::EngineDropped);
  EXPECT_EQ(pairs[3][0].value.second, "the message");
  EXPECT_EQ(one.total() + two.total(), 3u);
}

// A job that throws is written to the developer log; the next one runs, and
// the callback the failed job held completes once with EngineDropped.
TEST(EngineCalls, AJobThatThrowsLetsTheNextRun) {
  auto& dev = test::DevLogRecorder::install();
  TempDir dir;
  CallRecorder<Result<int>> calls;
  auto sync = test::make_handle(dir, "calls-throw-app");
  sync.post([cb = sync.cb_pool_once(calls.callback(1))]() -> asio::awaitable<void> {
    throw std::runtime_error("job failure");
    co_return;
  });
  auto next = sync.invoke("next", []() -> asio::awaitable<int> { co_return 5; });
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 5);
  ASSERT_TRUE(calls.wait_total(1));
  ASSERT_TRUE(sync.shutdown());
  auto got = calls.calls();
  ASSERT_EQ(got[1].size(), 1u);
  EXPECT_EQ(got[1][0].value, Result<int>(std::unexpected(EngineError::EngineDropped)));
  EXPECT_TRUE(has_record(dev.take(), "job failure"));
}

// The delta is read on the calling thread, also while a job holds the
// queue; its record and the engine's creation record carry trace id 0.
TEST(EngineCalls, DeltaTimeAnswersAtOnceAndCreationIsRecorded) {
  TempDir dir;
  constexpr std::int64_t kNow = 1'700'000'000'000;
  auto clock = std::make_shared<testing::ManualWallClock>(kNow);
  auto sync = test::make_handle(dir, "calls-delta-app", clock);
  auto engine = sync.context();
  engine->env().update_server_time(kNow - 1500);

  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<logging::LogInfo> records;
  };
  auto seen = std::make_shared<Seen>();
  engine->logger->set_log_listener([seen](logging::LogInfo info) {
    std::lock_guard lock(seen->mutex);
    seen->records.push_back(std::move(info));
    seen->changed.notify_all();
  });

  auto [release_tx, release_rx] = make_one_shot<int>();
  sync.post([rx = std::move(release_rx)]() mutable -> asio::awaitable<void> {
    (void)co_await rx.async_receive();
  });
  EXPECT_EQ(sync.engine()->get_delta_time(), 1500);
  (void)release_tx.send(1);
  engine->logger->warn("test-marker", "{}", 0, "");
  {
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->changed.wait_for(lock, 60s, [&] {
      return !seen->records.empty() && seen->records.back().tag == "test-marker";
    }));
    ASSERT_EQ(seen->records.size(), 2u);
    EXPECT_EQ(seen->records[0].tag, "P-get_delta_timestamp-O");
    EXPECT_EQ(seen->records[0].content, R"({"timestamp":1500})");
    EXPECT_EQ(seen->records[0].trace_id, 0);
  }

  const std::string session = engine->logger->get_session_id();
  engine.reset();
  ASSERT_TRUE(sync.shutdown());
  auto conn = common::sql::Connection::open(
      (dir.path() / "store" / "calls-delta-app" / logging::kLogDbFileName).string());
  ASSERT_TRUE(conn);
  std::optional<std::tuple<std::string, std::int64_t>> init;
  ASSERT_TRUE(testing::wait_until([&] {
    auto row = conn->query_optional<std::string, std::int64_t>(
        "SELECT content, trace_id FROM vllog WHERE tag = 'P-init-O' AND session_id = ?", session);
    if (row && *row) init = **row;
    return init.has_value();
  }));
  EXPECT_EQ(std::get<0>(*init), R"({"session_id":")" + session + R"("})");
  EXPECT_EQ(std::get<1>(*init), 0);
}

}  // namespace
}  // namespace vlim
