/*
 * Exercises the channel that make_channel returns as a sender and a receiver, and the counter that
 * threads wait on for a given count. A receive reports the end only when no sender is left and the
 * queue is empty, and a send hands its item back once the receiver is gone. The tests end a side
 * by moving it into a short block, because its lifetime is what keeps the channel open. Waits that
 * must end early get an hour, so a missed wakeup shows as a hang.
 */
#include "logger/src/platform/blocking_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "logger/src/platform/progress_counter.h"

using vlim::logging::make_channel;

TEST(BlockingChannel, EndsAfterTheLastSenderOnceDrained) {
  auto [sender, receiver] = make_channel<std::pair<int, int>>();
  constexpr int kThreads = 4;
  constexpr int kItems = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The capture copies the sender on the test thread, before the original is destroyed below, so
    // the channel cannot run out of senders while threads are still starting.
    threads.emplace_back([copy = sender, t]() mutable {
      for (int i = 0; i < kItems; ++i) ASSERT_FALSE(copy.send({t, i}));
    });
  }
  { auto last_original = std::move(sender); }
  std::vector<int> next(kThreads, 0);
  std::vector<std::pair<int, int>> batch;
  int received = 0;
  // Alternate the three ways of receiving; each thread's order must hold.
  while (true) {
    batch.clear();
    bool open = true;
    // The running count picks the call: 0 uses recv, the 1 after it uses recv_batch, and if that
    // brings 7 items the count is 8, and 8 % 3 = 2 lingers.
    switch (received % 3) {
      case 0:
        if (auto item = receiver.recv()) {
          batch.push_back(*item);
        } else {
          open = false;
        }
        break;
      case 1: open = receiver.recv_batch(batch, 7); break;
      default:
        open = receiver.recv_batch_lingering(batch, 100, std::chrono::microseconds(50));
        break;
    }
    if (!open) break;
    for (const auto& [t, i] : batch) {
      ASSERT_EQ(i, next[t]) << "thread " << t;
      ++next[t];
      ++received;
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, kThreads * kItems);
  EXPECT_FALSE(receiver.try_recv());
}

TEST(BlockingChannel, KeepsOrderAcrossGrowthWrapAndDrain) {
  auto [sender, receiver] = make_channel<std::unique_ptr<int>>();
  int sent = 0;
  int next = 0;
  std::vector<std::unique_ptr<int>> batch;
  const auto send = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_FALSE(sender.send(std::make_unique<int>(sent++)));
  };
  const auto take = [&](std::size_t max) {
    batch.clear();
    ASSERT_TRUE(receiver.recv_batch(batch, max));
    for (const auto& item : batch) ASSERT_EQ(*item, next++);
  };
  // A backlog that grows while its start is part-way round the ring, then
  // drains completely (the large ring is let go), then starts again.
  send(100);
  take(70);
  send(20'000);
  take(5'000);
  send(3);
  while (next < sent) take(4'096);
  EXPECT_FALSE(receiver.try_recv());
  send(5);
  // Asks for more than the 5 queued; the call must hand over those 5 instead of waiting for 10.
  take(10);
  EXPECT_EQ(next, sent);
}

TEST(BlockingChannel, SendsFailOnceTheReceiverIsGoneAndQueuedItemsAreReleased) {
  auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  ASSERT_FALSE(sender.send(queued));
  { auto gone = std::move(receiver); }
  // Only the local pointer is left although the sender still exists: the queue's copy went with
  // the receiver.
  EXPECT_EQ(queued.use_count(), 1);
  auto returned = sender.send(std::make_shared<int>(2));
  ASSERT_TRUE(returned);
  EXPECT_EQ(**returned, 2);
}

TEST(BlockingChannel, LingeringReceiveEndsEarlyWhenTheChannelCloses) {
  auto [sender, receiver] = make_channel<int>();
  ASSERT_FALSE(sender.send(1));
  std::thread closer([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    { auto closing = std::move(s); }
  });
  std::vector<int> batch;
  // A linger far longer than any test run: only the close can end the wait.
  ASSERT_TRUE(receiver.recv_batch_lingering(batch, 10, std::chrono::hours(1)));
  EXPECT_EQ(batch, std::vector<int>{1});
  EXPECT_FALSE(receiver.recv_batch_lingering(batch, 10, std::chrono::hours(1)));
  closer.join();
}

TEST(BlockingChannel, LingeringReceiveEndsOnceTheBatchIsFull) {
  auto [sender, receiver] = make_channel<int>();
  ASSERT_FALSE(sender.send(0));
  std::thread filler([&s = sender] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 1; i < 12; ++i) ASSERT_FALSE(s.send(i));
  });
  std::vector<int> batch;
  // A linger far longer than any test run: only a full batch can end it.
  ASSERT_TRUE(receiver.recv_batch_lingering(batch, 10, std::chrono::hours(1)));
  // The batch is full after item 9 while 10 and 11 may still be on their way, so the join has to
  // come before the second receive.
  filler.join();
  EXPECT_EQ(batch, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  batch.clear();
  // No linger at all: what is queued, at once.
  ASSERT_TRUE(receiver.recv_batch_lingering(batch, 10, std::chrono::hours(0)));
  EXPECT_EQ(batch, (std::vector<int>{10, 11}));
}

TEST(BlockingChannel, WaitReadyTellsWhetherAReceiveWouldWait) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_FALSE(receiver.wait_ready(std::chrono::milliseconds(1)));
  std::thread late([&s = sender] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(s.send(1));
  });
  EXPECT_TRUE(receiver.wait_ready(std::chrono::hours(1)));
  late.join();
  // Being told that an item is ready does not take it out of the queue.
  EXPECT_EQ(receiver.try_recv(), 1);
  { auto closing = std::move(sender); }
  // A closed, empty channel counts as ready, since a receive would return at once with the end.
  EXPECT_TRUE(receiver.wait_ready(std::chrono::hours(1)));
}

TEST(ProgressCounter, WaitersOfDifferentCountsAreEachWokenWhenTheirsIsReached) {
  vlim::logging::ProgressCounter counter;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (std::uint64_t want : {3u, 7u, 7u, 12u}) {
    waiters.emplace_back([&, want] {
      EXPECT_TRUE(counter.wait_until(want, std::chrono::minutes(1)));
      ++woken;
    });
  }
  for (int i = 0; i < 12; ++i) {
    // The pause gives the waiters time to fall asleep, so that the steps to 3, 7 and 12 have
    // someone to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    counter.advance();
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_FALSE(counter.wait_until(13, std::chrono::milliseconds(5)));
  // Jumps from 12 to 14, so 13 is passed without being hit exactly, and a wait with no time to
  // spend must still succeed.
  counter.advance(2);
  EXPECT_TRUE(counter.wait_until(13, std::chrono::milliseconds(0)));
}
