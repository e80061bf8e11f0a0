#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/async_rwlock.h"
#include "engine/src/platform/chan.h"
#include "engine/src/platform/one_shot.h"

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
    asio::co_spawn(
        io,
        [](OneShotReceiver<int> rx) -> asio::awaitable<void> {
          (void)co_await rx.async_receive();
        }(std::move(rx)),
        asio::detached);
    // A coroutine that owns both ends waits forever: only shutdown frees it.
    auto [tx2, rx2] = make_one_shot<int>();
    asio::co_spawn(
        io,
        [](OneShotSender<int> tx, OneShotReceiver<int> rx) -> asio::awaitable<void> {
          (void)co_await rx.async_receive();
          (void)tx.send(1);
        }(std::move(tx2), std::move(rx2)),
        asio::detached);
    asio::co_spawn(
        io,
        [](std::shared_ptr<AsyncMutex<int>> m) -> asio::awaitable<void> {
          auto g = co_await m->lock();
        }(mutex),
        asio::detached);
    asio::co_spawn(
        io,
        [](std::shared_ptr<AsyncRwLock<int>> l) -> asio::awaitable<void> {
          auto g = co_await l->read();
        }(rw),
        asio::detached);
    // A sender blocked on a full channel, a receiver on an empty one.
    asio::co_spawn(
        io,
        [](Chan<std::string>::Sender tx) -> asio::awaitable<void> {
          (void)co_await tx.send("blocked");
        }(chan_tx),
        asio::detached);
    asio::co_spawn(
        io,
        [](Chan<int>::Receiver rx) -> asio::awaitable<void> {
          (void)co_await rx.receive();
        }(std::move(idle_rx)),
        asio::detached);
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
