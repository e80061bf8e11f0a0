#include "engine/src/platform/race.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/one_shot.h"
#include "tests/platform/async_test_util.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

TEST(Race, AwaitableLoserIsCancelled) {
  Runtime rt;
  auto [tx, rx] = make_one_shot<int>();
  auto r = rt.run([](OneShotReceiver<int>& rx) -> asio::awaitable<bool> {
    auto quick = []() -> asio::awaitable<int> { co_return 7; };
    auto stuck = [](OneShotReceiver<int>& rx) -> asio::awaitable<int> {
      auto v = co_await rx.async_receive();
      co_return v ? *v : -1;
    };
    auto raced = co_await race(stuck(rx), quick());
    co_return raced.first == 1 && raced.b == 7 && raced.a == -1;
  }(rx));
  EXPECT_TRUE(r);
  EXPECT_FALSE(tx.is_closed());
}

TEST(WithTimeout, AwaitableThatFinishesInTimeGivesItsValue) {
  Runtime rt;
  auto r = rt.run([]() -> asio::awaitable<std::expected<int, WaitError>> {
    co_return co_await with_timeout(
        []() -> asio::awaitable<int> {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          co_return 9;
        }(),
        10s);
  }());
  EXPECT_EQ(r, 9);
}

// The time-out fires on one runtime thread while the awaitable side runs on
// another: the cancellation must reach the coroutine where it runs (ThreadSanitizer
// checks that nothing is touched from both threads at once), and every race
// ends with either the side's value or TimedOut.
TEST(WithTimeout, CancelsAnAwaitableRunningOnAnotherThread) {
  Runtime rt(4);
  auto r = rt.run([]() -> asio::awaitable<std::pair<int, int>> {
    auto worker = []() -> asio::awaitable<int> {
      auto ex = co_await asio::this_coro::executor;
      for (int step = 0; step < 8; ++step) {
        asio::steady_timer t(ex, 30us);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return 1;
    };
    int values = 0;
    int timeouts = 0;
    for (int i = 0; i < 300; ++i) {
      auto one = co_await with_timeout(worker(), std::chrono::microseconds(20 * (i % 25)));
      if (one) {
        values += *one;
      } else if (one.error() == WaitError::TimedOut) {
        ++timeouts;
      }
    }
    co_return std::pair{values, timeouts};
  }());
  EXPECT_EQ(r.first + r.second, 300);
  EXPECT_GT(r.second, 0);
}

// An awaitable side without a value reports only whether it ended or threw.
TEST(WithTimeout, AwaitableWithoutAValue) {
  Runtime rt;
  auto r = rt.run([]() -> asio::awaitable<std::pair<bool, bool>> {
    auto quick = []() -> asio::awaitable<void> { co_return; };
    auto slow = []() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10s);
      co_await t.async_wait(asio::use_awaitable);
    };
    auto in_time = co_await with_timeout(quick(), 10s);
    auto late = co_await with_timeout(slow(), 1ms);
    co_return std::pair{in_time.has_value(), !late && late.error() == WaitError::TimedOut};
  }());
  EXPECT_TRUE(r.first);
  EXPECT_TRUE(r.second);
}

}  // namespace
}  // namespace vlim
