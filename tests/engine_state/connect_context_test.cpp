/*
 * Checks the state kept for a connection attempt and for the link it produces. The ConnectContext
 * tests cover cancel senders guarded by a ticket, the cached token, the release that waits for
 * users of the link, and the lock around connecting. The ConnectionContext tests cover how message
 * ids are drawn, in order and from several threads. Tests that must show a call waiting hold a
 * guard in one task and give the other call 50 ms in which it must not finish.
 */
#include "engine/src/engine_context/connect_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "tests/platform/async_test_util.h"

namespace vlim {
namespace {

using testing::Runtime;
using namespace std::chrono_literals;

// "pending", "fired" or "closed".
std::string state_of(OneShotReceiver<std::monostate>& rx) {
  // A value means the sender fired. Without one, Empty means a sender still exists, and the other
  // outcome is that it was dropped unfired.
  auto r = rx.try_receive();
  if (r) return "fired";
  return r.error() == WaitError::Empty ? "pending" : "closed";
}

TEST(ConnectContext, CancelFiresTheStoredSenderOnce) {
  Runtime rt(1);
  ConnectContext ctx;
  rt.run(ctx.cancel_connect());  // nothing armed: nothing happens

  // Taken after the cancel above, so that cancel does not count against it. One ticket serves for
  // several senders until the next cancel.
  const std::uint64_t ticket = ctx.connect_ticket();
  auto [first_tx, first_rx] = make_one_shot<std::monostate>();
  EXPECT_TRUE(rt.run(ctx.set_connect_cancel_tx(std::move(first_tx), ticket)));
  // Arming again drops the first sender unfired: its receiver sees Closed.
  auto [second_tx, second_rx] = make_one_shot<std::monostate>();
  EXPECT_TRUE(rt.run(ctx.set_connect_cancel_tx(std::move(second_tx), ticket)));
  EXPECT_EQ(state_of(first_rx), "closed");

  // Replacing the first sender must not disturb the second, which stays armed until the cancel.
  EXPECT_EQ(state_of(second_rx), "pending");
  rt.run(ctx.cancel_connect());
  EXPECT_EQ(state_of(second_rx), "fired");
  rt.run(ctx.cancel_connect());  // the slot is empty now

  // A cancel that came after the ticket, before any sender was stored, still
  // counts: the run that took the ticket is refused its sender.
  auto [late_tx, late_rx] = make_one_shot<std::monostate>();
  EXPECT_FALSE(rt.run(ctx.set_connect_cancel_tx(std::move(late_tx), ticket)));
  // The refused sender is not kept, so its receiver sees Closed and not a wait without end.
  EXPECT_EQ(state_of(late_rx), "closed");

  // The navigation slot is separate; a receiver that is gone is no error.
  auto [navi_tx, navi_rx] = make_one_shot<std::monostate>();
  rt.run(ctx.set_navi_request_cancel_tx(std::move(navi_tx)));
  { auto dropped = std::move(navi_rx); }
  // The receiver is already gone when this fires. Both calls need only complete, the second after
  // the slot has been used.
  rt.run(ctx.cancel_navi_request());
  rt.run(ctx.cancel_navi_request());
}

TEST(ConnectContext, CachedToken) {
  Runtime rt(1);
  ConnectContext ctx;
  EXPECT_EQ(rt.run(ctx.get_cached_token()), std::nullopt);
  rt.run(ctx.set_cached_token("token"));
  // Copied while the token is set, so the copy must read the same token.
  const ConnectContext copy = ctx;
  EXPECT_EQ(rt.run(const_cast<ConnectContext&>(copy).get_cached_token()), "token");
  rt.run(ctx.clear_cache_token());
  EXPECT_EQ(rt.run(ctx.get_cached_token()), std::nullopt);
}

// The first task holds access to the link while it blocks its thread, so the runtime needs a
// second thread for the release.
TEST(ConnectContext, ReleaseWaitsForSendersOnTheLink) {
  Runtime rt(2);
  ConnectContext ctx;
  rt.run(ctx.release_connection_context());  // no link: returns at once
  rt.run(ctx.set_connection_context(ConnectionContext(nullptr, nullptr)));

  std::promise<void> reading;
  std::promise<void> done_reading;
  auto sender = rt.start([&]() -> asio::awaitable<bool> {
    auto link = co_await ctx.connection_context();
    const bool up = link->has_value();
    // Signalled once link is held, so the release below is sure to start while a reader is in.
    reading.set_value();
    done_reading.get_future().wait();
    co_return up;
  });
  reading.get_future().wait();
  auto release = rt.start(ctx.release_connection_context());
  EXPECT_EQ(release.wait_for(50ms), std::future_status::timeout);
  done_reading.set_value();
  EXPECT_TRUE(sender.get());
  release.get();
  // After the release the slot still exists but holds no link.
  EXPECT_FALSE(rt.run([&]() -> asio::awaitable<bool> {
    co_return (co_await ctx.connection_context())->has_value();
  }()));
}

// The first task blocks a thread while holding the guard, so the second needs a thread of its own
// to show that it is the lock that stops it.
TEST(ConnectContext, ConnectingLockAdmitsOneAtATime) {
  Runtime rt(2);
  ConnectContext ctx;
  std::promise<void> release_first;
  std::atomic<int> inside{0};
  auto first = rt.start([&]() -> asio::awaitable<void> {
    auto guard = co_await ctx.acquire_connecting_lock();
    ++inside;
    release_first.get_future().wait();
  });
  // Waits until the first task is inside, or the second could win the lock and finish.
  testing::wait_until([&] { return inside == 1; });
  auto second = rt.start([&]() -> asio::awaitable<void> {
    auto guard = co_await ctx.acquire_connecting_lock();
    ++inside;
  });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  release_first.set_value();
  first.get();
  second.get();
  EXPECT_EQ(inside, 2);
}

// A new link starts at 1, and 65535 is followed by 1 because 0 is skipped, whether the counter got
// to 65535 by drawing or by being set.
TEST(ConnectionContext, MessageIdsWrapFrom65535To1) {
  ConnectionContext link(nullptr, nullptr);
  EXPECT_EQ(link.next_message_id(), 1);
  link.set_last_message_id(65534);
  EXPECT_EQ(link.next_message_id(), 65535);
  EXPECT_EQ(link.next_message_id(), 1);
  link.set_last_message_id(65535);
  EXPECT_EQ(link.next_message_id(), 1);
  EXPECT_EQ(link.last_message_id(), 1);
}

TEST(ConnectionContext, ConcurrentDrawsNeverGiveZeroOrRepeat) {
  ConnectionContext link(nullptr, nullptr);
  // Starting here forces the wrap: 5535 draws use 60001 to 65535, and the other 58465 use 1 to
  // 58465, which stops short of 60001. Any repeat is therefore an error in drawing.
  link.set_last_message_id(60000);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 16000;  // 64000 draws: one wrap, no id twice
  std::vector<std::vector<std::uint16_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends to its own vector, so the id counter is the one thing they share.
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(link.next_message_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint16_t> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  // The set drops repeats, so a full count of 64000 means that no two draws gave the same id.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(all.count(0), 0u);
}

}  // namespace
}  // namespace vlim
