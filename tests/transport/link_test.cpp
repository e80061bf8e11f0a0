// The link once connected: the package loop's answers and server
// disconnects, status changes and what follows them, the ping worker, the
// client's disconnect and the version report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/cmp/ping_agent.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/request/connection/disconnect.h"
#include "engine/src/vmsp/vmsp_def.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test {
namespace {

namespace asio = boost::asio;
namespace ft = frame_type;
using Clock = std::chrono::steady_clock;

// Completions of disconnect requests, counted.
struct Completions {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  bool wait(int n, Millis within = kWait) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, within, [&] { return count >= n; });
  }
};

std::unique_ptr<Request> disconnect_request(const std::shared_ptr<Completions>& done) {
  // No host connect runs here: the connect generation stays 0.
  return std::make_unique<DisconnectRequest>(7, 0, std::weak_ptr<CmpAgent>(), [done] {
    {
      std::lock_guard lock(done->mutex);
      ++done->count;
    }
    done->changed.notify_all();
  });
}

asio::awaitable<void> disconnect_task(std::shared_ptr<EngineContext> engine,
                                      std::unique_ptr<Request> request, DisconnectMode mode) {
  co_await engine->disconnect(std::move(request), mode);
}

asio::awaitable<void> enter_background_task(std::shared_ptr<EngineContext> engine) {
  std::shared_ptr<PingAgent> ping;
  {
    auto link = co_await engine->connect_context().connection_context();
    if (link->has_value()) ping = (*link)->ping_agent();
  }
  if (ping) co_await ping->enter_background();
}

bool wait_until(const std::function<bool()>& done, Millis within = kWait) {
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(Millis{10});
  }
  return done();
}

TEST(PackageLoop, AnswersTrackTheServerTime) {
  TransportFixture fx;
  ASSERT_TRUE(fx.connect_user());
  fx.server.on_publish("no-time", Answer{.seconds = 0, .millis = 0});
  fx.server.on_publish("timed", Answer{.seconds = 1'000, .millis = 5});
  fx.engine->env().update_server_time(fx.engine->env().clock().now_ms() - 777);
  const std::int64_t before = fx.engine->env().delta_time();

  fx.send_publish(fx.publish(1, "no-time"));
  const auto untimed = fx.answers->wait_for(1);
  ASSERT_TRUE(untimed);
  EXPECT_EQ(untimed->status, EngineError::Success);
  EXPECT_EQ(untimed->time, 0);
  EXPECT_EQ(fx.engine->env().delta_time(), before);

  fx.send_publish(fx.publish(2, "timed"));
  ASSERT_TRUE(fx.answers->wait_for(2));
  // Local time minus the server's 1,000,005 ms.
  EXPECT_NEAR(fx.engine->env().delta_time(), fx.engine->env().clock().now_ms() - 1'000'005, 5'000);
  EXPECT_TRUE(fx.server.no_errors());
}

TEST(PackageLoop, ServerDisconnects) {
  // Kicked: Disconnected with the reason, no reconnect.
  {
    TransportFixture fx;
    ASSERT_TRUE(fx.connect_user());
    fx.server.send_disconnect(1);
    ASSERT_TRUE(
        wait_until([&] { return fx.status().kind() == ConnectionStatus::Kind::Disconnected; }));
    EXPECT_EQ(fx.status(), ConnectionStatus::disconnected(DisconnectError::UserKicked));
    ASSERT_TRUE(fx.server.wait_closed(1, kWait));
    EXPECT_EQ(fx.reconnects(), 0);
    ASSERT_TRUE(fx.wait_heard(3));
    EXPECT_EQ(fx.heard(), (std::vector<ConnectionStatus>{
                              ConnectionStatus::connecting(), ConnectionStatus::connected(),
                              ConnectionStatus::disconnected(DisconnectError::UserKicked)}));
    EXPECT_TRUE(fx.server.no_errors());
  }
  // Redirected: the account's cached login data is dropped, Idle, reconnect.
  {
    TransportFixture fx;
    ASSERT_TRUE(fx.connect_user());
    auto store = fx.engine->global_store();
    ASSERT_TRUE(store);
    fx.runtime.run([](GlobalStore s) -> asio::awaitable<void> {
      co_await s.set_cache_md5(GlobalStore::gen_md5("app-key", "token"));
      (void)co_await s.set_login_cache_user_id("test-user");
    }(*store));
    fx.server.send_disconnect(6);
    ASSERT_TRUE(wait_until([&] { return fx.reconnects() == 1; }));
    EXPECT_EQ(fx.status(), ConnectionStatus::idle());
    std::optional<std::string> cached = "unread";
    fx.runtime.run([](GlobalStore s, std::optional<std::string>* out) -> asio::awaitable<void> {
      *out = co_await s.get_login_cache_user_id();
    }(*store, &cached));
    EXPECT_EQ(cached, std::nullopt);
    EXPECT_TRUE(fx.server.no_errors());
  }
}

TEST(PackageLoop, ALostLinkReconnectsOnlyWhenItWasUp) {
  // Connected: every outstanding request answered at once, Idle, reconnect.
  // The request's time-out past the test's waits: an answer that waited for
  // it does not come.
  {
    Timeouts times = test_timeouts();
    times.request = Millis{3'600'000};
    TransportFixture fx(times);
    ASSERT_TRUE(fx.connect_user());
    fx.server.on_query("never", Answer{.silent = true});
    fx.send_query(fx.query(1, "never"));
    ASSERT_TRUE(fx.server.expect(ft::kQuery, kWait));
    fx.server.close(1);
    // Closed, not timed out: answered at the link's end.
    const auto answer = fx.answers->wait_for(1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, EngineError::ConnectionClosed);
    ASSERT_TRUE(wait_until([&] { return fx.reconnects() == 1; }));
    EXPECT_EQ(fx.status(), ConnectionStatus::idle());
    EXPECT_TRUE(fx.server.no_errors());
  }
  // Still connecting (the answer never came): no reconnect from the loop.
  {
    auto timeouts = test_timeouts();
    timeouts.connect_ack = Millis{300};
    TransportFixture fx(timeouts);
    fx.server.on_connect([&fx](const ReceivedFrame&) {
      fx.server.close(0);
      return ConnectAnswer{.silent = true};
    });
    const auto result = fx.connect_user();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), EngineError::SocketConnectionFailed);
    EXPECT_EQ(fx.reconnects(), 0);
    EXPECT_TRUE(fx.server.no_errors());
  }
}

TEST(ConnectionStatusChange, TheStateTableDecidesWhatFollows) {
  TransportFixture fx;
  auto [rejoin_tx, rejoin_rx] = Chan<ChatroomRejoinEventControl>::bounded(8);
  fx.runtime.run([](std::shared_ptr<EngineContext> engine,
                    ChanSender<ChatroomRejoinEventControl> tx) -> asio::awaitable<void> {
    auto slot = co_await engine->chatroom_context().rejoin_sender().lock();
    *slot = std::move(tx);
  }(fx.engine, std::move(rejoin_tx)));
  const auto rejoin_values = [&rejoin_rx] {
    std::vector<ChatroomRejoinEventControl> out;
    while (auto v = rejoin_rx.try_receive()) out.push_back(*v);
    return out;
  };

  ASSERT_TRUE(fx.connect_user());
  // Connected again is refused: nothing heard, nothing sent on.
  const auto again = fx.change_status(ConnectionStatus::connected());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EngineError::ConnectionExists);
  EXPECT_TRUE(fx.logs->wait_for("P-connect_status_error-S", "ConnectionExists"));
  EXPECT_EQ(rejoin_values(),
            (std::vector<ChatroomRejoinEventControl>{ChatroomRejoinEventControl::Rejoin}));

  // Disconnected(TokenExpired): released, the rejoin timer told nothing.
  ASSERT_TRUE(fx.change_status(ConnectionStatus::disconnected(DisconnectError::TokenExpired)));
  ASSERT_TRUE(fx.server.wait_closed(1, kWait));
  EXPECT_TRUE(rejoin_values().empty());
  // Idle keeps the stored Disconnected; the rejoin timer is suspended.
  ASSERT_TRUE(fx.change_status(ConnectionStatus::idle()));
  EXPECT_EQ(fx.status(), ConnectionStatus::disconnected(DisconnectError::TokenExpired));
  EXPECT_EQ(rejoin_values(),
            (std::vector<ChatroomRejoinEventControl>{ChatroomRejoinEventControl::Suspend}));
  // A logout stops the rejoin timer for good.
  ASSERT_TRUE(fx.change_status(ConnectionStatus::connecting()));
  ASSERT_TRUE(fx.change_status(ConnectionStatus::disconnected(DisconnectError::UserLogout)));
  EXPECT_EQ(rejoin_values(),
            (std::vector<ChatroomRejoinEventControl>{ChatroomRejoinEventControl::Stop}));
  // The listener heard each status that held, once, in order.
  ASSERT_TRUE(fx.wait_heard(5));
  std::this_thread::sleep_for(Millis{100});
  EXPECT_EQ(fx.heard(), (std::vector<ConnectionStatus>{
                            ConnectionStatus::connecting(), ConnectionStatus::connected(),
                            ConnectionStatus::disconnected(DisconnectError::TokenExpired),
                            ConnectionStatus::connecting(),
                            ConnectionStatus::disconnected(DisconnectError::UserLogout)}));
  EXPECT_TRUE(fx.server.no_errors());
}

TEST(ConnectionStatusChange, ALogoutIsFinal) {
  TransportFixture fx;
  ASSERT_TRUE(fx.change_status(ConnectionStatus::disconnected(DisconnectError::UserLogout)));
  const auto kicked = fx.change_status(ConnectionStatus::disconnected(DisconnectError::UserKicked));
  ASSERT_FALSE(kicked);
  EXPECT_EQ(kicked.error(), EngineError::ConnectionClosed);
  EXPECT_EQ(fx.status(), ConnectionStatus::disconnected(DisconnectError::UserLogout));
}

TEST(Disconnect, CompletesOnceWhateverTheServerDoes) {
  // KeepPush: completed (status Disconnected) before the frame is written.
  {
    TransportFixture fx;
    ASSERT_TRUE(fx.connect_user());
    auto done = std::make_shared<Completions>();
    fx.runtime.run(disconnect_task(fx.engine, disconnect_request(done), DisconnectMode::KeepPush));
    ASSERT_TRUE(done->wait(1));
    EXPECT_EQ(fx.status(), ConnectionStatus::disconnected(DisconnectError::UserLogout));
    EXPECT_TRUE(fx.logs->wait_for("P-disconnect-R", ""));
    bool token_cached = true;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, bool* out) -> asio::awaitable<void> {
      *out = (co_await e->connect_context().get_cached_token()).has_value();
    }(fx.engine, &token_cached));
    EXPECT_FALSE(token_cached);
    EXPECT_TRUE(fx.server.no_errors());
  }
  // NoPush, answered by the server.
  {
    TransportFixture fx;
    ASSERT_TRUE(fx.connect_user());
    auto done = std::make_shared<Completions>();
    fx.runtime.run(disconnect_task(fx.engine, disconnect_request(done), DisconnectMode::NoPush));
    ASSERT_TRUE(done->wait(1));
    const auto sent = fx.server.expect(ft::kDisconnect, kWait);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->header, 0xE0);
    EXPECT_EQ(fx.status(), ConnectionStatus::disconnected(DisconnectError::UserLogout));
    EXPECT_TRUE(fx.server.no_errors());
  }
  // NoPush, never answered: completed after the (shortened) wait.
  {
    auto timeouts = test_timeouts();
    timeouts.disconnect_ack = Millis{300};
    TransportFixture fx(timeouts);
    fx.server.answer_disconnects(std::nullopt);
    ASSERT_TRUE(fx.connect_user());
    auto done = std::make_shared<Completions>();
    const auto start = Clock::now();
    fx.runtime.run(disconnect_task(fx.engine, disconnect_request(done), DisconnectMode::NoPush));
    ASSERT_TRUE(done->wait(1));
    EXPECT_GE(Clock::now() - start, Millis{250});
    EXPECT_EQ(fx.status(), ConnectionStatus::disconnected(DisconnectError::UserLogout));
    EXPECT_TRUE(fx.server.no_errors());
  }
  // No link: completed before the call returns.
  {
    TransportFixture fx;
    auto done = std::make_shared<Completions>();
    fx.runtime.run(disconnect_task(fx.engine, disconnect_request(done), DisconnectMode::NoPush));
    EXPECT_TRUE(done->wait(1, Millis{0}));
    EXPECT_EQ(fx.status(), ConnectionStatus::disconnected(DisconnectError::UserLogout));
  }
}

TEST(VersionReport, TheBodyIsTheVersionsAndTheAppVersion) {
  TransportFixture fx;
  ASSERT_TRUE(fx.connect_user());
  fx.runtime.run(fx.engine->send_query(
      fx.engine->request_builder.build_report_sdk_versions({{"a", "1.0"}, {"b", "2.0"}}, "3.1")));
  const auto sent = fx.server.expect(ft::kQuery, kWait);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->topic, "reportsdk");
  EXPECT_EQ(sent->target_id, "");
  EXPECT_EQ(sent->qos, 1);
  const std::string key = R"({"a":"1.0","b":"2.0"})";
  Bytes expected{0x0A, static_cast<std::uint8_t>(key.size())};
  expected.insert(expected.end(), key.begin(), key.end());
  for (int b : {0x12, 0x03, int{'3'}, int{'.'}, int{'1'}})
    expected.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(sent->body, expected);
  EXPECT_TRUE(fx.server.no_errors());
}

// The ping schedule at 1/30 of its length: 15 s become 500 ms. Active 500,
// stages 500, 500, 500, 1000 and 1500, stable 2000; the pong wait is given
// per test.
constexpr Millis kPingUnit{500};  // 15 s
Timeouts ping_timeouts(Millis pong) {
  auto t = test_timeouts();
  t.pong = pong;
  t.ping_active_interval = kPingUnit;
  t.ping_stable_interval = kPingUnit * 4;
  t.ping_stage_intervals = {kPingUnit, kPingUnit, kPingUnit, kPingUnit * 2, kPingUnit * 3};
  return t;
}

// How much longer or shorter a gap between two pings may be than its period:
// a ping reaches the server late (the answer's way back, a busy machine),
// and after a late one a schedule of fixed ticks catches up. Both stay below
// the smallest difference between two periods of the schedule, so that a
// ping one stage off, or one of the wrong mode, falls outside its bounds.
constexpr Millis kPingLate{400};
constexpr Millis kPingEarly{250};

// The next `count` pings the server received.
std::vector<ReceivedFrame> next_pings(TransportFixture& fx, int count) {
  std::vector<ReceivedFrame> out;
  for (int i = 0; i < count; ++i) {
    auto ping = fx.server.expect(ft::kPingReq, kWait);
    if (!ping) break;
    out.push_back(std::move(*ping));
  }
  return out;
}

Millis between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<Millis>(to - from);
}

// Each gap between pings is within its period less kPingEarly and its period
// plus kPingLate.
void expect_gaps(const std::vector<ReceivedFrame>& pings, const std::vector<Millis>& periods) {
  ASSERT_EQ(pings.size(), periods.size() + 1);
  for (std::size_t i = 0; i < periods.size(); ++i) {
    SCOPED_TRACE("gap " + std::to_string(i + 1));
    const Millis gap = between(pings[i].received_at, pings[i + 1].received_at);
    EXPECT_GE(gap, periods[i] - kPingEarly);
    EXPECT_LT(gap, periods[i] + kPingLate);
  }
}

TEST(PingWorker, ForegroundPingsEveryActiveInterval) {
  TransportFixture fx(ping_timeouts(kPingUnit * 2));
  fx.server.answer_pings(true);
  ASSERT_TRUE(fx.connect_user());
  const auto connected = Clock::now();
  const auto pings = next_pings(fx, 4);
  ASSERT_EQ(pings.size(), 4u);
  // The worker heard Connected a little before the connect returned.
  const Millis first = between(connected, pings[0].received_at);
  EXPECT_GE(first, kPingUnit - kPingEarly);
  EXPECT_LT(first, kPingUnit + kPingLate);
  expect_gaps(pings, {kPingUnit, kPingUnit, kPingUnit});
  EXPECT_EQ(fx.status(), ConnectionStatus::connected());
  EXPECT_TRUE(fx.logs->wait_for("P-ping-S", "received a pong packet"));
  EXPECT_TRUE(fx.server.no_errors());
}

TEST(PingWorker, BackgroundPingsRelaxInStages) {
  TransportFixture fx(ping_timeouts(kPingUnit * 2));
  fx.server.answer_pings(true);
  ASSERT_TRUE(fx.connect_user());
  const auto start = Clock::now();
  fx.runtime.run(enter_background_task(fx.engine));
  // At once, then (as the answers come) 15, 15, 30 and 45 s apart; after
  // the fifth answer Stable, 60 s.
  const auto pings = next_pings(fx, 7);
  ASSERT_EQ(pings.size(), 7u);
  EXPECT_LT(between(start, pings[0].received_at), kPingLate);
  expect_gaps(pings,
              {kPingUnit, kPingUnit, kPingUnit * 2, kPingUnit * 3, kPingUnit * 4, kPingUnit * 4});
  EXPECT_TRUE(fx.logs->wait_for("P-ping-S", "Stable"));
  EXPECT_TRUE(fx.server.no_errors());
}

TEST(PingWorker, TwoMissedPongsDropTheLink) {
  // A pong wait as long as the active period, so that each wait is told
  // apart from a ping's own schedule.
  const Millis pong = kPingUnit;
  TransportFixture fx(ping_timeouts(pong));
  fx.server.answer_pings(false);
  ASSERT_TRUE(fx.connect_user());
  const auto pings = next_pings(fx, 2);
  ASSERT_EQ(pings.size(), 2u);
  // The second ping follows the first miss at once; the second miss drops
  // the link and starts a reconnect.
  expect_gaps(pings, {pong});
  ASSERT_TRUE(fx.server.wait_closed(pings[0].connection, kWait));
  const auto closed = Clock::now();
  EXPECT_GE(between(pings[1].received_at, closed), pong - kPingEarly);
  EXPECT_LT(between(pings[1].received_at, closed), pong + kPingLate);
  ASSERT_TRUE(wait_until([&] { return fx.reconnects() == 1; }));
  EXPECT_EQ(fx.status(), ConnectionStatus::idle());
  EXPECT_TRUE(fx.logs->wait_for("P-ping-S", "will disconnect and reconnect"));
  // Exactly two pings went out on the dropped link.
  int sent = 0;
  for (const auto& f : fx.server.frames()) {
    if (f.type == ft::kPingReq && f.connection == pings[0].connection) ++sent;
  }
  EXPECT_EQ(sent, 2);
  EXPECT_TRUE(fx.server.no_errors());
}

// A host that takes its time with every push; the package loop waits for it.
constexpr Millis kHostTakes{200};
asio::awaitable<void> slow_push_host(std::shared_ptr<std::atomic<int>> handled) {
  co_await sleep(kHostTakes);
  ++*handled;
}

// A burst of pushes that a slow host handles one after another holds the
// pongs back behind them for far longer than two pong waits. The packages
// the link keeps taking from its socket prove it alive: it stays up, and the
// late pongs still count.
TEST(PingWorker, ABusyLinkIsNotDroppedForLatePongs) {
  constexpr int kPushes = 30;
  const Millis pong = kPingUnit * 2;
  TransportFixture fx(ping_timeouts(pong));
  fx.server.answer_pings(true);
  auto handled = std::make_shared<std::atomic<int>>(0);
  fx.engine->set_publish_handler([handled](std::shared_ptr<EngineContext>, VmspPublish,
                                           RepostCache) { return slow_push_host(handled); });
  ASSERT_TRUE(fx.connect_user());
  // Ahead of the first ping: every pong comes behind all of them.
  for (int i = 1; i <= kPushes; ++i) {
    fx.server.push(Push{.topic = "busy", .message_id = static_cast<std::uint16_t>(i), .qos = 0});
  }
  const auto first = fx.server.expect(ft::kPingReq, kWait);
  ASSERT_TRUE(first);
  // The burst outlasts the first ping by more than two pong waits.
  ASSERT_TRUE(wait_until([&] { return *handled == kPushes; }));
  EXPECT_GT(Clock::now() - first->received_at, 2 * pong);
  EXPECT_TRUE(fx.logs->wait_for("P-ping-S", "received a pong packet"));
  EXPECT_EQ(fx.status(), ConnectionStatus::connected());
  EXPECT_EQ(fx.reconnects(), 0);
  EXPECT_FALSE(fx.server.wait_closed(first->connection, Millis{0}));
  for (const auto& r : fx.logs->all()) {
    EXPECT_EQ(r.content.find("will disconnect and reconnect"), std::string::npos) << r.content;
  }
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
