#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/async_rwlock.h"
#include "engine/src/platform/chan.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/race.h"
#include "engine/src/platform/thread_role.h"
#include "tests/platform/async_test_util.h"

namespace vlim {
namespace {

// Coroutines suspended on every kind of primitive, each owning the handles it
// waits on, when the io_context goes away: nothing may crash, and the frames
// (with the handles) must be freed, which the leak checker verifies.
TEST(Shutdown, DestroyingTheContextFreesSuspendedWaiters) {
  auto mutex = std::make_shared<AsyncMutex<int>>(0);
  auto rw = std::make_shared<AsyncRwLock<int>>(0);
  auto held = mutex->try_lock();
  auto written = rw->try_write();
  std::optional<OneShotSender<int>> keep_sender;
  auto [chan_tx, chan_rx] = Chan<std::string>::bounded(1);
  ASSERT_TRUE(chan_tx.try_send("fills the buffer"));
  auto [idle_tx, idle_rx] = Chan<int>::unbounded();
  {
    asio::io_context io;
    auto [tx, rx] = make_one_shot<int>();
    keep_sender.emplace(std::move(tx));
    testing::detach(io.get_executor(), [](OneShotReceiver<int> rx) -> asio::awaitable<void> {
      (void)co_await rx.async_receive();
    }(std::move(rx)));
    // A coroutine that owns both ends waits forever: only shutdown frees it.
    auto [tx2, rx2] = make_one_shot<int>();
    testing::detach(io.get_executor(),
                    [](OneShotSender<int> tx, OneShotReceiver<int> rx) -> asio::awaitable<void> {
                      (void)co_await rx.async_receive();
                      (void)tx.send(1);
                    }(std::move(tx2), std::move(rx2)));
    testing::detach(io.get_executor(),
                    [](std::shared_ptr<AsyncMutex<int>> m) -> asio::awaitable<void> {
                      auto g = co_await m->lock();
                    }(mutex));
    testing::detach(io.get_executor(),
                    [](std::shared_ptr<AsyncRwLock<int>> l) -> asio::awaitable<void> {
                      auto g = co_await l->read();
                    }(rw));
    // A time-limited receive: the race it runs must not keep its own frame.
    auto [tx3, rx3] = make_one_shot<int>();
    testing::detach(io.get_executor(),
                    [](OneShotSender<int> tx, OneShotReceiver<int> rx) -> asio::awaitable<void> {
                      auto receive = rx.async_receive(asio::deferred);
                      (void)co_await with_timeout(std::move(receive), std::chrono::hours(1));
                      (void)tx.send(1);
                    }(std::move(tx3), std::move(rx3)));
    // A sender blocked on a full channel, a receiver on an empty one.
    testing::detach(io.get_executor(), [](Chan<std::string>::Sender tx) -> asio::awaitable<void> {
      (void)co_await tx.send("blocked");
    }(chan_tx));
    testing::detach(io.get_executor(), [](Chan<int>::Receiver rx) -> asio::awaitable<void> {
      (void)co_await rx.receive();
    }(std::move(idle_rx)));
    // Nothing can complete; pending waits count as work, so run would not return.
    io.poll();
    EXPECT_FALSE(io.stopped());
    EXPECT_EQ(mutex->queued(), 1u);
  }
  // The abandoned waiters are skipped: the locks still work afterwards.
  held.reset();
  written.reset();
  EXPECT_TRUE(mutex->try_lock());
  EXPECT_TRUE(rw->try_write());
  EXPECT_TRUE(keep_sender->is_closed());
  // The abandoned send left nothing half-done: the buffered value is still
  // there and the channel has room again once it is taken.
  EXPECT_EQ(chan_rx.try_receive(), "fills the buffer");
  EXPECT_EQ(chan_rx.try_receive(), std::unexpected(WaitError::Empty));
  EXPECT_TRUE(chan_tx.try_send("after"));
  EXPECT_TRUE(idle_tx.is_closed());
}

}  // namespace
}  // namespace vlim
