/*
 * Drives the engine's reconnect against test servers and judges it by the log records it leaves,
 * the status, and the navi and vmsp traffic. A record tagged P-reconnect-T marks the start; one
 * tagged P-reconnect-R or P-reconnect-E marks the end and carries the same trace id. The tests
 * cover a reconnect that ends before it connects, a lost link that is restored, and changes made
 * while the reconnect waits for the connection lock. In the lock tests the order matters: take the
 * lock, reconnect, make the change, release the lock, then wait for the end record.
 */
#include "engine/src/module/connection/reconnect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/app_state.h"
#include "tests/connection/connect_test_base.h"

namespace vlim::testing {
namespace {

using test::ConnectAnswer;

class ReconnectTest : public ConnectTest {
 protected:
  // Returns when the engine's call returns, which may be before the reconnect has ended: the lock
  // tests call it while they hold the lock themselves and release it afterwards on the same
  // thread.
  void reconnect() {
    // The engine is passed as a parameter, not captured, because a coroutine keeps its parameters
    // in its own frame while captures stay in the lambda object.
    run_value(rt, [](std::shared_ptr<EngineContext> e) -> asio::awaitable<bool> {
      co_await e->reconnect();
      co_return true;
    }(engine));
  }

  std::string app_state() {
    return std::string(app_state_name(
        run_value(rt, [](std::shared_ptr<EngineContext> e) -> asio::awaitable<AppState> {
          co_return co_await e->get_app_state();
        }(engine))));
  }

  // The records of `tag` once there are `count` of them.
  std::vector<logging::LogInfo> wait_tagged(std::string_view tag, std::size_t count) {
    // On timeout the records found so far are returned without a failure, and there can also be
    // more than `count`. Callers therefore check the exact size before they index.
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto found = tagged(tag);
    while (found.size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(Millis{20});
      found = tagged(tag);
    }
    return found;
  }

  void clear_token() {
    run_value(rt, [](std::shared_ptr<EngineContext> e) -> asio::awaitable<bool> {
      co_await e->connect_context().clear_cache_token();
      co_return true;
    }(engine));
  }
};

TEST_F(ReconnectTest, StartsNothingWithoutTokenOrWhileDisconnected) {
  const auto logout = ConnectionStatus::disconnected(DisconnectError::UserLogout);
  struct Case {
    std::string name;
    std::optional<ConnectionStatus> status;  // none: as built
    bool token;
    std::string tag;
    std::string content;
  };
  const std::string app = app_state();
  // Built from the live status and app state names, giving
  // {"connect_status":"<name>","app_state":"<app>","info":"reconnect cancel"}.
  const std::string cancelled = R"({"connect_status":")" + std::string(logout.name()) +
                                R"(","app_state":")" + app + R"(","info":"reconnect cancel"})";
  // The first two cases differ only in the token and expect the same record, so the Disconnected
  // status decides before the token is looked at. The third leaves the status as built and gets as
  // far as the token check.
  const std::vector<Case> cases = {
      {"disconnected, token cached", logout, true, "P-reconnect-R", cancelled},
      {"disconnected, no token", logout, false, "P-reconnect-R", cancelled},
      {"before any connect", std::nullopt, false, "P-reconnect-E",
       R"({"info":"reconnect cancel, token is null"})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    rebuild_hooked();
    forget();
    if (test.status) force_status(engine, *test.status);
    if (test.token) cache_token(kToken);
    // Read after the case forces its status, since both the start record and the final check
    // compare with it.
    const auto status_before = status();
    reconnect();
    const auto started = tagged("P-reconnect-T");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].content, R"({"connect_status":")" + std::string(status_before.name()) +
                                      R"(","app_state":")" + app + R"("})");
    EXPECT_NE(started[0].trace_id, 0);
    const auto ended = tagged(test.tag);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].content, test.content);
    EXPECT_EQ(ended[0].trace_id, started[0].trace_id);
    // Gives work left running in the background time to show itself before the status and the navi
    // calls are checked.
    std::this_thread::sleep_for(Millis{100});
    EXPECT_EQ(status(), status_before);
    EXPECT_EQ(navi.calls().size(), 0u);
  }
}

// Short ping intervals make an unanswered ping close the link well within the test's 60 s wait;
// the five stages add up to 300 + 300 + 300 + 600 + 900 = 2400 ms.
Timeouts ping_times() {
  auto t = short_times();
  t.pong = Millis{300};
  t.ping_active_interval = Millis{300};
  t.ping_stable_interval = Millis{1'200};
  t.ping_stage_intervals = {Millis{300}, Millis{300}, Millis{300}, Millis{600}, Millis{900}};
  return t;
}

TEST_F(ReconnectTest, LostLinkComesBackWithoutTheHost) {
  struct Case {
    std::string name;
    bool unanswered_pings;
  };
  for (const auto& test :
       {Case{"the server closes the link", false}, Case{"pings go unanswered", true}}) {
    SCOPED_TRACE(test.name);
    rebuild_hooked({}, test.unanswered_pings ? ping_times() : short_times());
    forget();
    // Links are numbered from 1 in the order they open. With 2 links so far, start() opens number
    // 3 and the reconnect opens number 4, which is `first + 1` below.
    const int first = vmsp.connection_count() + 1;
    auto calls = start();
    ASSERT_TRUE(result(calls));
    EXPECT_EQ(heard_until(kConnected).back(), kConnected);
    // The first connect's queries must arrive before the link is cut, or they could be mistaken
    // for those of the reconnect.
    ASSERT_TRUE(vmsp.wait_query_topics({"pullSeAtts", "pullMsg", "reportsdk"}, 60s, first));

    if (test.unanswered_pings) {
      vmsp.answer_pings(false);
      ASSERT_TRUE(vmsp.wait_closed(first, 60s));
      // Answered again only once the old link is closed; left silent, the new link would be lost
      // the same way.
      vmsp.answer_pings(true);
    } else {
      vmsp.close(first);
    }
    EXPECT_EQ(heard_until(kConnected),
              (std::vector<ConnectionStatus>{kIdle, kConnecting, kConnected}));
    const auto started = wait_tagged("P-reconnect-T", 1);
    // Written once the pulls are handed over: then the pulls again, and no
    // version report.
    const auto ended = wait_tagged("P-reconnect-R", 1);
    EXPECT_TRUE(queries_are({"pullSeAtts", "pullMsg"}));
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].content, R"({"user_id":"test-user"})");
    EXPECT_EQ(ended[0].trace_id, started[0].trace_id);
    EXPECT_NE(started[0].trace_id, 0);
    {
      // The callback adds results from another thread, so they are read under the mutex.
      std::lock_guard lock(calls->mutex);
      EXPECT_EQ(calls->results.size(), 1u);  // the host heard of the connect only
    }
    EXPECT_EQ(connects().back().token, kToken);
    EXPECT_EQ(connects().back().flags, connects().front().flags);  // reconnect kick off

    // A reconnect while connected is refused by the first status change and
    // leaves the link alone.
    reconnect();
    const auto refused = wait_tagged("P-reconnect-E", 1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].content, R"({"error":"ConnectionExists"})");
    EXPECT_EQ(status(), kConnected);
    EXPECT_FALSE(vmsp.wait_closed(first + 1, Millis{200}));
  }
}

TEST_F(ReconnectTest, TokenClearedWhileWaitingForTheLock) {
  cache_token(kToken);
  // With the lock held here, the reconnect gets no further than waiting for it, so the token is
  // certain to be cleared first.
  auto held = hold_lock();
  reconnect();
  clear_token();  // as a host disconnect does
  held->reset();
  const auto ended = wait_tagged("P-reconnect-E", 1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].content, R"({"info":"reconnect cancel, token is null"})");
  EXPECT_EQ(ended[0].trace_id, tagged("P-reconnect-T").at(0).trace_id);
  EXPECT_EQ(navi.calls().size(), 0u);
  EXPECT_EQ(vmsp.connection_count(), 0);
}

// A host disconnect that comes while the reconnect waits for the lock, but
// before the token is cleared, still ends it: by its cancel, or by the
// status it set.
TEST_F(ReconnectTest, HostDisconnectWhileWaitingForTheLockEndsTheReconnect) {
  struct Case {
    std::string name;
    bool cancel;
    bool disconnected;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"cancelled", true, false, R"({"error":"ConnectionCancel"})"},
      {"status Disconnected", false, true, R"({"error":"ConnectionClosed"})"},
  };
  const auto logout = ConnectionStatus::disconnected(DisconnectError::UserLogout);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    rebuild_hooked();
    forget();
    cache_token(kToken);
    auto held = hold_lock();
    reconnect();
    if (test.cancel) cancel();
    if (test.disconnected) force_status(engine, logout);
    // Taken after the forced status and before the release, so the later comparison shows that the
    // ending reconnect itself changes no status.
    const auto before = status();
    held->reset();
    const auto ended = wait_tagged("P-reconnect-E", 1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].content, test.content);
    EXPECT_EQ(status(), before);
    EXPECT_EQ(navi.calls().size(), 0u);
    EXPECT_EQ(vmsp.connection_count(), 0);
  }
}

// A reconnect asked for once the host logged out, while the token is still
// cached and the status says Disconnecting (the Disconnect waits for its
// answer; a lost link asks for one then), ends before it starts.
TEST_F(ReconnectTest, AReconnectAfterTheLogoutStartsNothing) {
  cache_token(kToken);
  run_value(rt, [](std::shared_ptr<EngineContext> e) -> asio::awaitable<bool> {
    // Ends the connects without clearing the token, so a missing token cannot be what stops this
    // reconnect.
    co_await e->connect_context().begin_connect_generation();
    co_await e->connect_context().end_connects();
    co_return true;
  }(engine));
  force_status(engine, ConnectionStatus::disconnecting());
  reconnect();
  const auto ended = wait_tagged("P-reconnect-E", 1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].content, R"({"error":"ConnectionCancel"})");
  EXPECT_EQ(status(), ConnectionStatus::disconnecting());
  EXPECT_EQ(navi.calls().size(), 0u);
  EXPECT_EQ(vmsp.connection_count(), 0);
}

TEST_F(ReconnectTest, UsesTheTokenCachedWhenItGetsTheLock) {
  const std::string old_token = "old-account+token";
  record_account(old_token);
  cache_token(old_token);
  auto held = hold_lock();
  reconnect();
  // Another account connected meanwhile.
  record_account(kToken);
  // Replaces the cached token while the reconnect is waiting. Navi and the connect must both carry
  // the new one, so a token read before the lock was obtained would fail here.
  cache_token(kToken);
  held->reset();
  const auto ended = wait_tagged("P-reconnect-R", 1);
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_EQ(connects().size(), 1u);
  EXPECT_EQ(connects()[0].token, kToken);
  ASSERT_EQ(navi.calls().size(), 1u);
  EXPECT_EQ(navi.calls()[0].token, kToken);
}

}  // namespace
}  // namespace vlim::testing
