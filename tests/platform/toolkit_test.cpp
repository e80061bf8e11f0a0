#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/src/platform/race.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/platform/work_count.h"
#include "logger/src/dev_log/dev_log.h"
#include "tests/platform/async_test_util.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Runtime;

// The wait ends at once with nothing held, when the last ticket goes (on
// whatever thread, a moved ticket counting once), or false when its time
// runs out first.
TEST(WorkCount, TheWaitEndsWithTheLastTicket) {
  Runtime rt(2);
  WorkCount count;
  EXPECT_TRUE(rt.run(count.wait_idle(10ms)));

  auto first = count.start();
  auto second = count.start();
  EXPECT_FALSE(rt.run(count.wait_idle(50ms)));
  WorkCount::Ticket moved = std::move(first);
  first = WorkCount::Ticket();
  std::thread ends([&] {
    std::this_thread::sleep_for(100ms);
    second = WorkCount::Ticket();
    std::this_thread::sleep_for(100ms);
    moved = WorkCount::Ticket();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(rt.run(count.wait_idle(60s)));
  EXPECT_GE(Clock::now() - start, 150ms);
  ends.join();
  EXPECT_TRUE(rt.run(count.wait_idle(10ms)));
}

TEST(Ticker, FirstTickAtOnceThenOnADeadlineScheduleThatCatchesUp) {
  Runtime rt(2);
  // Long enough that a loaded machine's scheduling delays stay far below it.
  static constexpr auto kPeriod = 400ms;
  auto ticks = rt.run([]() -> asio::awaitable<std::vector<Clock::duration>> {
    Ticker ticker(co_await asio::this_coro::executor, kPeriod);
    std::vector<Clock::duration> at;
    auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
      auto ec = co_await ticker.tick();
      if (ec) throw boost::system::system_error(ec);
      at.push_back(Clock::now() - start);
      // A slow consumer after the second tick.
      if (i == 1) co_await sleep(3 * kPeriod + kPeriod / 2);
    }
    co_return at;
  }());
  EXPECT_LT(ticks[0], kPeriod);
  for (int i = 1; i < 5; ++i) EXPECT_GE(ticks[i], i * kPeriod) << i;
  // Ticks due during the slow spell come at once, not a period apart.
  EXPECT_LT(ticks[4] - ticks[2], kPeriod);
}

TEST(Ticker, CancelledTickKeepsTheSchedule) {
  Runtime rt(2);
  auto r = rt.run([]() -> asio::awaitable<bool> {
    // A period long enough that a loaded machine's delays stay far below it;
    // a tick skipped for the cancelled one would come a whole period late.
    constexpr auto kPeriod = 1000ms;
    Ticker ticker(co_await asio::this_coro::executor, kPeriod);
    auto start = Clock::now();
    co_await ticker.tick();
    auto cut = co_await with_timeout(ticker.tick(), 50ms);
    if (cut) co_return false;
    co_await ticker.tick();
    auto took = Clock::now() - start;
    co_return took >= kPeriod&& took < 2 * kPeriod;
  }());
  EXPECT_TRUE(r);
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime rt(2);
  BlockingPool pool(2);
  auto strand = asio::make_strand(rt.io());
  auto ok = testing::start(
                strand,
                [](BlockingPool& pool,
                   asio::strand<asio::io_context::executor_type> strand) -> asio::awaitable<bool> {
                  auto caller = std::this_thread::get_id();
                  auto [role_there, id] = co_await run_blocking(pool, [] {
                    return std::pair(current_thread_role(), std::this_thread::get_id());
                  });
                  bool back = strand.running_in_this_thread();
                  co_await run_blocking(pool, [] {});
                  bool threw = false;
                  try {
                    co_await run_blocking(pool, []() -> int { throw std::runtime_error("x"); });
                  } catch (const std::runtime_error&) {
                    threw = true;
                  }
                  co_return role_there == ThreadRole::BlockingPool&& id !=
                      caller&& back&& threw&& current_thread_role() == ThreadRole::RuntimeWorker;
                }(pool, strand))
                .get();
  // The runtime's threads stop before the pool goes: the wake-up of a pool
  // thread can still be on its way out when the job it handed over has ended.
  rt.stop();
  EXPECT_TRUE(ok);
  EXPECT_EQ(current_thread_role(), ThreadRole::None);
  EXPECT_FALSE(on_runtime_thread());
}

// A class may hold callables of a type that is only declared where the class
// is: asking whether the holder can be copied (as declaring its copy
// constructor does) must not need the type complete. It is finished below.
struct OnlyDeclaredArgument;
struct HoldsCallablesOfADeclaredType {
  UniqueFunction<void(OnlyDeclaredArgument)> unique;
  OnceCallback<OnlyDeclaredArgument> once;
};
static_assert(!std::is_copy_constructible_v<HoldsCallablesOfADeclaredType>);
static_assert(std::is_nothrow_move_constructible_v<UniqueFunction<void(OnlyDeclaredArgument)>>);
struct OnlyDeclaredArgument {
  int value = 0;
};

TEST(UniqueFunction, HoldsCallablesOfATypeDeclaredLater) {
  HoldsCallablesOfADeclaredType holder{[](OnlyDeclaredArgument a) { EXPECT_EQ(a.value, 3); },
                                       [](OnlyDeclaredArgument a) { EXPECT_EQ(a.value, 4); }};
  HoldsCallablesOfADeclaredType moved = std::move(holder);
  moved.unique(OnlyDeclaredArgument{3});
  EXPECT_TRUE(moved.once(OnlyDeclaredArgument{4}));
}

TEST(OnceCallback, RunsAtMostOnceWhoeverCallsIt) {
  std::atomic<int> runs{0};
  auto owned = std::make_unique<int>(5);
  OnceCallback<int> cb([&runs, owned = std::move(owned)](int v) { runs += v * *owned; });
  ASSERT_TRUE(cb);
  std::vector<std::thread> callers;
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { ran += cb(1) ? 1 : 0; });
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs.load(), 5);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(cb);

  bool dropped_ran = false;
  {
    OnceCallback<> never([&] { dropped_ran = true; });
  }
  EXPECT_FALSE(dropped_ran);
}

TEST(OnceCallback, PostOnceDeliversOnThePool) {
  asio::thread_pool pool(3);
  std::promise<std::thread::id> where;
  auto cb = post_once(pool.get_executor(), OnceCallback<std::string>([&](std::string s) {
                        EXPECT_EQ(s, "result");
                        where.set_value(std::this_thread::get_id());
                      }));
  EXPECT_TRUE(cb(std::string("result")));
  EXPECT_FALSE(cb(std::string("again")));
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
  pool.join();
}

TEST(Spawn, ATaskThatThrowsIsLogged) {
  static std::mutex mu;
  static std::vector<std::string> records;
  logging::init_log([](std::uint8_t level, const std::string& text) {
    std::lock_guard lock(mu);
    if (level == 1) records.push_back(text);
  });
  Runtime rt(2);
  spawn(
      rt.executor(),
      []() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::runtime_error("boom");
      }(),
      "exploding");
  testing::wait_until([] {
    std::lock_guard lock(mu);
    return !records.empty();
  });
  std::lock_guard lock(mu);
  EXPECT_NE(records[0].find("exploding"), std::string::npos);
  EXPECT_NE(records[0].find("boom"), std::string::npos);
}

// A wait whose condition never comes true fails the test at its deadline,
// saying what it waited for, and gives up instead of spinning on.
TEST(WaitUntil, FailsAtItsDeadlineSayingWhatItWaitedFor) {
  bool kept_waiting = true;
  EXPECT_NONFATAL_FAILURE(kept_waiting = testing::wait_until([] { return false; }, 50ms, "a pong"),
                          "waited 50 ms for a pong in vain");
  EXPECT_FALSE(kept_waiting);
  int polls = 0;
  EXPECT_TRUE(testing::wait_until([&polls] { return ++polls > 3; }, 50ms));
}

}  // namespace
}  // namespace vlim
