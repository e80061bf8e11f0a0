// The link once connected: the package loop's answers and server
// disconnects, status changes and what follows them, the ping worker, the
// client's disconnect and the version report.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/src/cmp/ping_agent.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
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
  return std::make_unique<DisconnectRequest>(7, [done] {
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
  {
    TransportFixture fx;
    ASSERT_TRUE(fx.connect_user());
    fx.server.on_query("never", Answer{.silent = true});
    fx.send_query(fx.query(1, "never"));
    ASSERT_TRUE(fx.server.expect(ft::kQuery, kWait));
    const auto start = Clock::now();
    fx.server.close(1);
    const auto answer = fx.answers->wait_for(1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, EngineError::ConnectionClosed);
    EXPECT_LT(Clock::now() - start, fx.engine->timeouts.request);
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

// Short ping times: active 300 ms, pong wait 200 ms, stages 100, 100, 100,
// 200 and 300 ms, stable 400 ms.
Timeouts ping_timeouts() {
  auto t = test_timeouts();
  t.pong = Millis{200};
  t.ping_active_interval = Millis{300};
  t.ping_stable_interval = Millis{400};
  t.ping_stage_intervals = {Millis{100}, Millis{100}, Millis{100}, Millis{200}, Millis{300}};
  return t;
}

// When each of the next `count` pings reached the server, from `start`.
std::vector<Millis> ping_times(TransportFixture& fx, Clock::time_point start, int count) {
  std::vector<Millis> out;
  for (int i = 0; i < count; ++i) {
    if (!fx.server.expect(ft::kPingReq, kWait)) break;
    out.push_back(std::chrono::duration_cast<Millis>(Clock::now() - start));
  }
  return out;
}

TEST(PingWorker, ForegroundPingsEveryActiveInterval) {
  TransportFixture fx(ping_timeouts());
  fx.server.answer_pings(true);
  const auto start = Clock::now();
  ASSERT_TRUE(fx.connect_user());
  const auto times = ping_times(fx, start, 3);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[0], Millis{280});
  EXPECT_GE(times[1] - times[0], Millis{250});
  EXPECT_GE(times[2] - times[1], Millis{250});
  EXPECT_EQ(fx.status(), ConnectionStatus::connected());
  EXPECT_TRUE(fx.logs->wait_for("P-ping-S", "received a pong packet"));
  EXPECT_TRUE(fx.server.no_errors());
}

TEST(PingWorker, BackgroundPingsRelaxInStages) {
  TransportFixture fx(ping_timeouts());
  fx.server.answer_pings(true);
  ASSERT_TRUE(fx.connect_user());
  const auto start = Clock::now();
  fx.runtime.run(enter_background_task(fx.engine));
  // At once, then (as the answers come) 100, 100, 200 and 300 ms apart;
  // after the fifth answer Stable, 400 ms.
  const auto times = ping_times(fx, start, 7);
  ASSERT_EQ(times.size(), 7u);
  EXPECT_LT(times[0], Millis{250});
  const Millis gaps[] = {Millis{100}, Millis{100}, Millis{200},
                         Millis{300}, Millis{400}, Millis{400}};
  for (std::size_t i = 0; i < std::size(gaps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(times[i + 1] - times[i], gaps[i] * 8 / 10);
  }
  EXPECT_TRUE(fx.logs->wait_for("P-ping-S", "Stable"));
  EXPECT_TRUE(fx.server.no_errors());
}

TEST(PingWorker, TwoMissedPongsDropTheLink) {
  TransportFixture fx(ping_timeouts());
  fx.server.answer_pings(false);
  ASSERT_TRUE(fx.connect_user());
  const auto first = fx.server.expect(ft::kPingReq, kWait);
  ASSERT_TRUE(first);
  const auto missed_at = Clock::now();
  // The second ping follows the first miss at once; the second miss drops
  // the link and starts a reconnect.
  ASSERT_TRUE(fx.server.expect(ft::kPingReq, kWait));
  ASSERT_TRUE(wait_until([&] { return fx.reconnects() == 1; }));
  EXPECT_GE(Clock::now() - missed_at, Millis{350});
  EXPECT_EQ(fx.status(), ConnectionStatus::idle());
  EXPECT_TRUE(fx.logs->wait_for("P-ping-S", "will disconnect and reconnect"));
  ASSERT_TRUE(fx.server.wait_closed(1, kWait));
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
