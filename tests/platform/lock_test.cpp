/*
 * Tests the order and exclusion rules of three coroutine locks: a mutex, a reader-writer lock and
 * a mutex per key. The usual pattern is to take a guard on the test thread, start coroutines that
 * queue behind it, wait until queued() shows them there, and then drop the guard and watch who
 * gets in. Futures are collected before the results are checked, so plain variables written by the
 * coroutines can be read without further locking.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/async_rwlock.h"
#include "engine/src/platform/keyed_mutex.h"
#include "engine/src/platform/race.h"
#include "tests/platform/async_test_util.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;
using testing::wait_until;

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAcrossThreads) {
  Runtime rt(4);
  AsyncMutex<std::vector<int>> m;
  // Held by the test thread so that none of the waiters can enter before all are queued.
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  constexpr int kWaiters = 24;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(rt.start([&m, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      g->push_back(i);
      // Held across a suspension: nobody else may enter meanwhile.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }));
    // The next coroutine starts only after this one is in the queue, which fixes the arrival
    // order: with i = 2, three must be waiting.
    wait_until([&] { return m.queued() == static_cast<std::size_t>(i + 1); });
    // A newcomer never jumps the queue.
    EXPECT_FALSE(m.try_lock());
  }
  // Dropping the guard lets waiter 0 in, and each waiter passes the lock on as its own guard goes.
  held.reset();
  for (auto& f : done) f.get();
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(**g, expected);
}

TEST(AsyncMutex, ExcludesUnderContention) {
  Runtime rt(4);
  struct Shared {
    int counter = 0;
    bool inside = false;
  };
  AsyncMutex<Shared> m;
  std::atomic<int> overlaps{0};
  std::vector<std::future<void>> done;
  for (int c = 0; c < 8; ++c) {
    done.push_back(rt.start([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        auto g = co_await m.lock();
        if (g->inside) ++overlaps;
        g->inside = true;
        // On 72 of the 500 rounds the lock is held across a suspension, so the coroutine may go on
        // in another thread while still inside.
        if (i % 7 == 0) {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        ++g->counter;
        g->inside = false;
      }
    }));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(overlaps.load(), 0);
  // The counter is a plain int, so two holders at once could lose an increment and leave less than
  // 4000.
  EXPECT_EQ((*m.try_lock())->counter, 8 * 500);
}

TEST(AsyncMutex, GuardReleasedOnAnotherThreadPassesTheLockOn) {
  Runtime rt(2);
  AsyncMutex<> m;
  auto held = m.try_lock();
  // The guard is a temporary released at the end of its statement, so the mutex is free again once
  // the future is ready.
  auto waiter = rt.start([&]() -> asio::awaitable<void> { co_await m.lock(); });
  wait_until([&] { return m.queued() == 1; });
  // This thread does not run the io_context, yet its unlock must wake a coroutine that does.
  std::thread([g = std::move(*held)]() mutable { g.unlock(); }).join();
  waiter.get();
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  Runtime rt(4);
  AsyncRwLock<int> lock(0);
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());

  std::atomic<int> order{0};
  int writer_at = -1;
  int reader_at = -1;
  auto writer = rt.start([&]() -> asio::awaitable<void> {
    auto w = co_await lock.write();
    // Positions are taken while the lock is held, so they reflect the order of entry: the writer
    // gets 0, the late reader 1.
    writer_at = order++;
    **&w = 5;
  });
  wait_until([&] { return lock.queued() == 1; });
  // Once a writer waits, new readers queue behind it.
  EXPECT_FALSE(lock.try_read());
  auto late_reader = rt.start([&]() -> asio::awaitable<int> {
    auto r = co_await lock.read();
    reader_at = order++;
    co_return *r;
  });
  wait_until([&] { return lock.queued() == 2; });
  r1.reset();
  // One reader still holds the lock, so neither the writer nor the reader behind it may move yet.
  EXPECT_EQ(lock.queued(), 2u);
  r2.reset();
  writer.get();
  // Reading 5 instead of the initial 0 shows that the reader entered after the write.
  EXPECT_EQ(late_reader.get(), 5);
  EXPECT_EQ(writer_at, 0);
  EXPECT_EQ(reader_at, 1);
}

TEST(AsyncRwLock, AWriterThatGivesUpLetsTheReadersQueuedBehindItIn) {
  Runtime rt(2);
  AsyncRwLock<int> lock(1);
  auto r1 = lock.try_read();
  auto writer = rt.start([](AsyncRwLock<int>& lock) -> asio::awaitable<bool> {
    auto w = co_await with_timeout(lock.async_write(asio::deferred), 50ms);
    co_return !w && w.error() == WaitError::TimedOut;
  }(lock));
  wait_until([&] { return lock.queued() == 1; });
  auto reader = rt.start([](AsyncRwLock<int>& lock) -> asio::awaitable<int> {
    co_return *co_await lock.read();
  }(lock));
  // The reader waits behind the writer, and enters once the writer gives up,
  // although the first reader still holds its guard.
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(reader.get(), 1);
  // Still held here, so the late reader shared the lock with it and did not merely follow it.
  EXPECT_TRUE(r1);
}

TEST(AsyncRwLock, WriterIsNotStarvedByAStreamOfReaders) {
  Runtime rt(4);
  AsyncRwLock<int> lock(0);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::future<void>> readers;
  for (int c = 0; c < 6; ++c) {
    readers.push_back(rt.start([&]() -> asio::awaitable<void> {
      while (!stop) {
        auto r = co_await lock.read();
        ++reads;
        // Readers overlap: each holds its guard across a suspension.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }));
  }
  // Writing starts only once the readers are in full flow, so each write has to get through
  // overlapping guards.
  wait_until([&] { return reads > 100; });
  for (int i = 1; i <= 20; ++i) {
    // The closure with its captures lives to the end of this full expression, and run waits inside
    // it for the coroutine.
    rt.run([&]() -> asio::awaitable<void> {
      auto w = co_await lock.write();
      ++*w;
    }());
  }
  stop = true;
  // The readers' futures are collected before the last read because the coroutines refer to locals
  // of this test.
  for (auto& f : readers) f.get();
  EXPECT_EQ(**lock.try_read(), 20);
}

TEST(KeyedAsyncMutex, OneKeyWaitsOtherKeysDoNotAndTheTableEmpties) {
  Runtime rt(2);
  KeyedAsyncMutex locks;
  auto held = rt.run(locks.lock("a"));
  // Another key is had at once.
  { auto other = rt.run(locks.lock("b")); }
  std::atomic<bool> entered{false};
  auto waiter = rt.start([&]() -> asio::awaitable<void> {
    auto g = co_await locks.lock("a");
    entered = true;
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(entered);
  // Holder and waiter of "a" share one entry, and the entry of "b" went away with its guard.
  EXPECT_EQ(locks.size(), 1u);
  { auto released = std::move(held); }
  waiter.get();
  EXPECT_TRUE(entered);
  // The waiter's guard is a local of its coroutine, destroyed before the future becomes ready, so
  // no entry may be left.
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace vlim
