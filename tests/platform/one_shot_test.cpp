/*
 * Checks a channel that carries a single value from a sender to a receiver. The receiver can
 * await, poll or block its thread, and the tests pair these with sends and drops made before,
 * during or after the wait. Dropping a handle tells the other side that it is gone: a receiver
 * then gets Closed, and a failed send returns the value itself as its error.
 */
#include "engine/src/platform/one_shot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/platform/async_test_util.h"

namespace vlim {
namespace {

using testing::Runtime;

TEST(OneShot, ValueSentBeforeTheReceiverAwaitsIsKept) {
  Runtime rt;
  auto [tx, rx] = make_one_shot<std::string>();
  ASSERT_TRUE(tx.send("early"));
  auto r = rt.run([](OneShotReceiver<std::string> rx)
                      -> asio::awaitable<std::expected<std::string, WaitError>> {
    co_return co_await rx.async_receive();
  }(std::move(rx)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "early");
}

TEST(OneShot, SenderDroppedOnAHostThreadClosesTheWaitingReceiver) {
  Runtime rt;
  // Many rounds let the drop fall sometimes before the receiver suspends and sometimes after; both
  // must end in Closed, not in a wait that never finishes.
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_one_shot<int>();
    auto result =
        rt.start([](OneShotReceiver<int> rx) -> asio::awaitable<std::expected<int, WaitError>> {
          co_return co_await rx.async_receive();
        }(std::move(rx)));
    // A thread that knows nothing of Asio drops the sender, racing the
    // receiver's suspension.
    std::thread([tx = std::move(tx)]() mutable { auto gone = std::move(tx); }).join();
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WaitError::Closed);
  }
}

TEST(OneShot, SendFromAHostThreadWakesTheReceiver) {
  Runtime rt;
  // A move-only type shows that the value travels from sender to receiver without being copied.
  auto [tx, rx] = make_one_shot<std::unique_ptr<int>>();
  auto result = rt.start([](OneShotReceiver<std::unique_ptr<int>> rx)
                             -> asio::awaitable<std::expected<std::unique_ptr<int>, WaitError>> {
    co_return co_await rx.async_receive();
  }(std::move(rx)));
  std::thread([tx = std::move(tx)]() mutable {
    ASSERT_TRUE(tx.send(std::make_unique<int>(7)));
  }).join();
  auto r = result.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 7);
}

TEST(OneShot, SendAfterTheReceiverIsGoneFailsAndGivesTheValueBack) {
  auto [tx, rx] = make_one_shot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("kept");
  ASSERT_FALSE(r);
  // The error is the unsent string itself, so the caller can still use it after the failure.
  EXPECT_EQ(r.error(), "kept");
}

TEST(OneShot, SecondSendFails) {
  auto [tx, rx] = make_one_shot<int>();
  // Empty, not Closed, because the sender still exists and may yet send.
  EXPECT_EQ(rx.try_receive(), std::unexpected(WaitError::Empty));
  EXPECT_TRUE(tx.send(1));
  // The first value is still unread at this point; the refused 2 must not replace it, as the
  // receive of 1 below confirms.
  auto again = tx.send(2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), 2);
  EXPECT_EQ(rx.try_receive(), 1);
  // Taken once: afterwards the channel reports its end.
  EXPECT_EQ(rx.try_receive(), std::unexpected(WaitError::Closed));
}

TEST(OneShot, BlockingReceiveOnAHostThread) {
  Runtime rt;
  auto [tx, rx] = make_one_shot<int>();
  // A runtime thread does the sending, since this thread is about to block and could not do it
  // itself.
  asio::post(rt.io(), [tx = std::move(tx)]() mutable { (void)tx.send(42); });
  EXPECT_EQ(rx.receive_blocking(), 42);

  auto [tx2, rx2] = make_one_shot<int>();
  asio::post(rt.io(), [tx2 = std::move(tx2)]() mutable { auto gone = std::move(tx2); });
  // No value ever comes here, so only the dropped sender can wake the blocked thread.
  EXPECT_EQ(rx2.receive_blocking(), std::unexpected(WaitError::Closed));
}

}  // namespace
}  // namespace vlim
