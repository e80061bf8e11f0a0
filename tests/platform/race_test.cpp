/*
 * Races waits against time-outs and against each other, and checks what is left after one side is
 * cancelled. Waits are passed as deferred operations or as coroutines; the race starts them and
 * cancels the one that falls behind. Afterwards the tests use the same receiver or mutex again,
 * because a cancelled wait must neither consume a value nor stay in a queue.
 */
#include "engine/src/platform/race.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/post.hpp>

#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/one_shot.h"
#include "tests/platform/async_test_util.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

TEST(WithTimeout, FiresAndCancelsTheWaitWhichCanBeResumedLater) {
  Runtime rt;
  auto [tx, rx] = make_one_shot<int>();
  auto r = rt.run([](OneShotReceiver<int>& rx) -> asio::awaitable<std::expected<int, WaitError>> {
    // The sender stays alive and silent, so the time-out is the only way this wait can end.
    co_return co_await with_timeout(rx.async_receive(asio::deferred), 20ms);
  }(rx));
  EXPECT_EQ(r, std::unexpected(WaitError::TimedOut));
  // The cancelled wait left nothing behind: the value still arrives.
  ASSERT_TRUE(tx.send(3));
  auto again =
      rt.run([](OneShotReceiver<int>& rx) -> asio::awaitable<std::expected<int, WaitError>> {
        // The value was sent before this wait began, so the 10 s limit leaves ample room and is
        // not expected to pass.
        co_return co_await with_timeout(rx.async_receive(asio::deferred), 10s);
      }(rx));
  EXPECT_EQ(again, 3);
}

TEST(WithTimeout, CancelledLockWaiterLeavesTheQueue) {
  Runtime rt;
  AsyncMutex<int> m(0);
  auto held = m.try_lock();
  auto r = rt.run([](AsyncMutex<int>& m) -> asio::awaitable<bool> {
    auto g = co_await with_timeout(m.async_lock(asio::deferred), 20ms);
    co_return !g && g.error() == WaitError::TimedOut;
  }(m));
  EXPECT_TRUE(r);
  EXPECT_EQ(m.queued(), 0u);
  // If the cancelled waiter were still queued, the release would pass the lock to it and the
  // try_lock below would fail.
  held.reset();
  EXPECT_TRUE(m.try_lock());
}

// The value and the time-out land together, from different threads: the value
// is either the race's result or still waiting in the receiver, never gone.
TEST(WithTimeout, AValueArrivingWithTheTimeOutIsNeverLost) {
  Runtime rt(4);
  int delivered = 0;
  int timed_out = 0;
  for (int i = 0; i < 300; ++i) {
    auto [tx, rx] = make_one_shot<int>();
    std::thread sender([tx = std::move(tx), i]() mutable {
      // Sender and time-out use the same delay, from 0 to 49 µs, so they fall close together:
      // round 73 uses 23 µs for both.
      std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
      ASSERT_TRUE(tx.send(i));
    });
    auto r = rt.run(
        [](OneShotReceiver<int>& rx, int i) -> asio::awaitable<std::expected<int, WaitError>> {
          co_return co_await with_timeout(rx.async_receive(asio::deferred),
                                          std::chrono::microseconds(i % 50));
        }(rx, i));
    // Must come before the checks: after a time-out the send may not have happened yet, and the
    // try_receive below would find nothing.
    sender.join();
    if (r) {
      EXPECT_EQ(*r, i);
      ++delivered;
    } else {
      ASSERT_EQ(r.error(), WaitError::TimedOut);
      // The timed-out wait must not have taken the value, so it is still there to be received.
      EXPECT_EQ(rx.try_receive(), i);
      ++timed_out;
    }
  }
  EXPECT_EQ(delivered + timed_out, 300);
}

TEST(WithTimeout, CancellingTheCallerCancelsANestedRace) {
  Runtime rt;
  auto [tx, rx] = make_one_shot<int>();
  auto r = rt.run([](OneShotReceiver<int>& rx) -> asio::awaitable<std::expected<int, WaitError>> {
    auto inner = [](OneShotReceiver<int>& rx) -> asio::awaitable<std::expected<int, WaitError>> {
      co_return co_await with_timeout(rx.async_receive(asio::deferred), 10s);
    };
    // The inner limit of 10 s cannot pass first, so the result must come from the outer 20 ms,
    // whose cancellation has to travel through the inner coroutine down to the receive.
    auto outer = co_await with_timeout(inner(rx), 20ms);
    // The outer result wraps the inner one, which is itself a value or an error; both levels are
    // flattened into one.
    co_return outer ? *outer : std::unexpected(outer.error());
  }(rx));
  EXPECT_EQ(r, std::unexpected(WaitError::TimedOut));
  ASSERT_TRUE(tx.send(4));
  // Receiving 4 shows that the innermost wait let go of the receiver without closing it.
  EXPECT_EQ(rx.try_receive(), 4);
}

TEST(Race, BothSidesReadyAtOnceKeepsBothReports) {
  Runtime rt;
  auto [tx1, rx1] = make_one_shot<int>();
  auto [tx2, rx2] = make_one_shot<int>();
  ASSERT_TRUE(tx1.send(1));
  ASSERT_TRUE(tx2.send(2));
  auto r = rt.run([](OneShotReceiver<int>& a, OneShotReceiver<int>& b)
                      -> asio::awaitable<
                          std::pair<std::expected<int, WaitError>, std::expected<int, WaitError>>> {
    // Both values were sent before the race starts. Whichever side counts as first, the other's
    // value has already been taken from its receiver and would be lost if the race reported only
    // the winner.
    auto raced = co_await race(a.async_receive(asio::deferred), b.async_receive(asio::deferred));
    co_return std::pair(raced.a, raced.b);
  }(rx1, rx2));
  EXPECT_EQ(r.first, 1);
  EXPECT_EQ(r.second, 2);
}

}  // namespace
}  // namespace vlim
