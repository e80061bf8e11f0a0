/*
 * Drives a channel with copyable senders and a movable receiver from coroutines, plain threads and
 * the test thread itself. Values go in through a try, a waiting or an asynchronous send and come
 * out through the matching receives; a refused send hands its value back beside the reason. The
 * end is signalled by ownership alone: the tests move a handle into a short-lived local to drop
 * it, and the other side then sees Closed. Timed waits are raced against sends and receives to
 * show that a cancelled wait neither loses nor reorders values.
 */
#include "engine/src/platform/chan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "engine/src/platform/race.h"
#include "tests/platform/async_test_util.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;
using testing::wait_until;

using IntChan = Chan<int>;

// Writes the reason for the end through `end` just before returning, so the caller may read it
// only once the future is ready. The receiver and `end` are borrowed and must outlive the
// coroutine.
asio::awaitable<std::vector<int>> drain(IntChan::Receiver& rx, WaitError* end) {
  std::vector<int> got;
  for (;;) {
    auto r = co_await rx.receive();
    if (!r) {
      *end = r.error();
      co_return got;
    }
    got.push_back(*r);
  }
}

TEST(Chan, ReceiverSeesTheEndOnlyAfterTheLastSenderAndTheBuffer) {
  for (std::size_t cap : {0u, 4u}) {  // 0: unbounded
    SCOPED_TRACE(cap);
    Runtime rt;
    auto [tx, rx] = cap ? IntChan::bounded(cap) : IntChan::unbounded();
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx2.try_send(2));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.try_receive(), 2);
    // One sender is left: empty, not ended.
    EXPECT_EQ(rx.try_receive(), std::unexpected(WaitError::Empty));
    // This value is buffered before the drain starts and 4 follows from the other thread, so the
    // drain must return {3, 4} and only then report Closed.
    ASSERT_TRUE(tx2.try_send(3));
    WaitError end{};
    auto got = rt.start(drain(rx, &end));
    // The last sender leaves from a thread that is not running the runtime,
    // while the receiver waits or is about to.
    std::thread([tx2 = std::move(tx2)]() mutable {
      ASSERT_TRUE(tx2.try_send(4));
      auto gone = std::move(tx2);
    }).join();
    EXPECT_EQ(got.get(), (std::vector<int>{3, 4}));
    EXPECT_EQ(end, WaitError::Closed);
  }
}

TEST(Chan, SendersFailAndGetTheirValueBackOnceTheReceiverIsGone) {
  Runtime rt;
  auto [tx, rx] = Chan<std::string>::bounded(1);
  ASSERT_TRUE(tx.try_send("buffered"));
  // A sender waiting for room when the receiver goes.
  auto waiting =
      rt.start([](Chan<std::string>::Sender tx) -> asio::awaitable<SendResult<std::string>> {
        // The sender is a parameter, not a capture: it is copied into the coroutine frame, while
        // the lambda itself is a temporary that is gone before the send completes.
        co_return co_await tx.send("waiting");
      }(tx));
  // "buffered" fills the only slot, so a future that is still not ready shows the send suspended,
  // not refused.
  ASSERT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().error, WaitError::Closed);
  EXPECT_EQ(w.error().value, "waiting");
  EXPECT_TRUE(tx.is_closed());
  auto late = tx.try_send("late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error, WaitError::Closed);
  EXPECT_EQ(late.error().value, "late");
  auto late_async =
      rt.run([](Chan<std::string>::Sender& tx) -> asio::awaitable<SendResult<std::string>> {
        co_return co_await tx.async_send("async");
      }(tx));
  ASSERT_FALSE(late_async);
  EXPECT_EQ(late_async.error().error, WaitError::Closed);
  EXPECT_EQ(late_async.error().value, "async");
}

TEST(Chan, BoundedSendWaitsForRoomAndACancelledWaiterKeepsItsValue) {
  Runtime rt;
  auto [tx, rx] = IntChan::bounded(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().error, WaitError::Full);
  EXPECT_EQ(full.error().value, 3);

  // First waiter gives up on a time-out; the second keeps its place.
  auto timed_out = rt.run([](IntChan::Sender& tx) -> asio::awaitable<SendResult<int>> {
    // With asio::deferred the send is only described here; with_timeout starts it and can cancel
    // it after 20 ms. The value 10 must come back and must not enter the buffer later.
    co_return co_await with_timeout(tx.async_send(10, asio::deferred), 20ms);
  }(tx));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().error, WaitError::TimedOut);
  EXPECT_EQ(timed_out.error().value, 10);

  auto second = rt.start([](IntChan::Sender tx) -> asio::awaitable<SendResult<int>> {
    co_return co_await tx.send(20);
  }(tx));
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  // A newcomer cannot pass the waiting sender even once there is room.
  EXPECT_EQ(rx.try_receive(), 1);
  // Taking 1 frees a slot and lets the suspended send finish without any further call on the
  // sender's side.
  EXPECT_TRUE(second.get());
  // The freed slot went to 20, so the buffer holds 2 and 20 and is full again.
  EXPECT_EQ(tx.try_send(30).error().error, WaitError::Full);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 20);
  EXPECT_EQ(rx.try_receive(), std::unexpected(WaitError::Empty));
}

TEST(Chan, TrySendKeepsTheLatestValueWhenFull) {
  auto [tx, rx] = IntChan::bounded(1);
  for (int v : {1, 2, 3}) {
    // With one slot, 1 is stored; 2 is refused, 1 is thrown away and 2 is sent again from the
    // error; 3 replaces 2 the same way. No other thread touches the channel, so the retry must
    // find room.
    if (auto r = tx.try_send(v); !r) {
      ASSERT_EQ(r.error().error, WaitError::Full);
      (void)rx.try_receive();
      ASSERT_TRUE(tx.try_send(r.error().value));
    }
  }
  EXPECT_EQ(rx.try_receive(), 3);
}

TEST(Chan, AReceiveRacingATimeOutNeverLosesAValue) {
  Runtime rt(4);
  auto [tx, rx] = IntChan::unbounded();
  std::vector<int> got;
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(tx.try_send(i));
      // A pause after each 16th value lets the receiver run dry, so that some of its 15 µs waits
      // expire close to a send.
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  rt.run([](IntChan::Receiver& rx, std::vector<int>& got) -> asio::awaitable<void> {
    for (;;) {
      auto r =
          co_await with_timeout(rx.async_receive(asio::deferred), std::chrono::microseconds(15));
      // A time-out just starts another wait. The loop ends on Closed, which comes when the sending
      // thread finishes and its closure, the owner of the only sender, is destroyed.
      if (r) {
        got.push_back(*r);
      } else if (r.error() == WaitError::Closed) {
        co_return;
      }
    }
  }(rx, got));
  sender.join();
  ASSERT_EQ(got.size(), 2000u);
  // Size and position together rule out loss, duplication and reordering.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[i], i);
}

// Many producers on a multi-thread runtime, a small buffer, one consumer:
// every value arrives once, and each producer's values arrive in order.
TEST(Chan, StressManyProducersThroughASmallBuffer) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 100'000;
  Runtime rt(4);
  auto [tx, rx] = Chan<std::uint64_t>::bounded(32);
  for (int p = 0; p < kProducers; ++p) {
    // A detached producer's exception reaches nobody, but its sender goes with its frame, so a
    // failure shows as a count that is too low.
    testing::detach(rt.executor(),
                    [](Chan<std::uint64_t>::Sender tx, std::uint64_t p) -> asio::awaitable<void> {
                      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
                        // The producer number sits in the high 32 bits and its sequence number in
                        // the low 32: producer 3's value 5 is 3 << 32 | 5.
                        auto r = co_await tx.send(p << 32 | i);
                        if (!r) throw std::runtime_error("send failed");
                      }
                    }(tx, p));
  }
  { auto gone = std::move(tx); }
  // Only the producers' copies of the sender remain, so receive reports the end after the last
  // producer has finished and the buffer is empty.
  auto counts =
      rt.run([](Chan<std::uint64_t>::Receiver rx) -> asio::awaitable<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> next(kProducers, 0);
        for (;;) {
          auto r = co_await rx.receive();
          if (!r) break;
          auto p = *r >> 32;
          auto i = *r & 0xffffffffu;
          // The range check comes first because p indexes `next`. If next[2] is 7, then 8 from
          // producer 2 means a loss or a reordering, and 6 a duplicate.
          if (p >= kProducers || i != next[p])
            throw std::runtime_error("lost, duplicated or reordered");
          ++next[p];
        }
        co_return next;
      }(std::move(rx)));
  EXPECT_EQ(counts, std::vector<std::uint64_t>(kProducers, kPerProducer));
}

}  // namespace
}  // namespace vlim
