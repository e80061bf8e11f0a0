// The engine context's small operations on the live link: the reconnect
// check, the app-state notices to the ping worker and the connect hand-over.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/status/status_manager.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test {
namespace {

namespace asio = boost::asio;
namespace ft = frame_type;

asio::awaitable<void> can_reconnect_task(std::shared_ptr<EngineContext> engine,
                                         std::optional<NetworkType> network,
                                         ConnectionStatus status, bool* out) {
  if (network) co_await engine->env().set_network_type(*network);
  {
    auto held = co_await engine->status_manager().connection_status().lock();
    *held = status;
  }
  *out = co_await engine->can_reconnect();
}

TEST(EngineContextLink, CanReconnectNeedsANetworkAndAStatusThatAllowsIt) {
  const auto disconnected = [](DisconnectError reason) {
    return ConnectionStatus::disconnected(reason);
  };
  struct Case {
    std::optional<NetworkType> network;
    ConnectionStatus status;
    bool expected;
  };
  const Case cases[] = {
      // An unknown network counts as one.
      {std::nullopt, ConnectionStatus::idle(), true},
      {NetworkType::Wifi, ConnectionStatus::connecting(), true},
      {NetworkType::Net4G, ConnectionStatus::connected(), true},
      {NetworkType::Wired, disconnected(DisconnectError::NotSupportedYet), true},
      {NetworkType::Wifi, disconnected(DisconnectError::TokenExpired), false},
      {NetworkType::Wifi, disconnected(DisconnectError::UserLogout), false},
      {NetworkType::Wifi, ConnectionStatus::disconnecting(), false},
      // No network: never, whatever the status.
      {NetworkType::None, ConnectionStatus::idle(), false},
      {NetworkType::None, ConnectionStatus::connected(), false},
      {NetworkType::None, disconnected(DisconnectError::NotSupportedYet), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status.name() << " network "
                                      << (c.network ? network_type_name(*c.network) : "absent"));
    TransportFixture fx;
    bool got = !c.expected;
    fx.runtime.run(can_reconnect_task(fx.engine, c.network, c.status, &got));
    EXPECT_EQ(got, c.expected);
  }
}

// The timed pings so far apart that only a notice makes one within the
// test's waits.
Timeouts ping_timeouts() {
  auto t = test_timeouts();
  t.pong = Millis{200};
  t.ping_active_interval = Millis{600'000};
  t.ping_stable_interval = Millis{1'200'000};
  t.ping_stage_intervals = {Millis{150}, Millis{150}, Millis{150}, Millis{300}, Millis{450}};
  return t;
}

TEST(EngineContextLink, AppStateNoticesReachTheLinksPingWorker) {
  TransportFixture fx(ping_timeouts());
  fx.server.answer_pings(true);
  // No link: nothing to tell, nothing waits.
  fx.runtime.run(fx.engine->ping_enter_background());
  fx.runtime.run(fx.engine->ping_enter_foreground());

  // Foreground after Connected: the first ping one active interval later
  // (ten minutes here), unless the app goes to the background first:
  // Adaptive pings at once.
  ASSERT_TRUE(fx.connect_user());
  fx.runtime.run(fx.engine->ping_enter_background());
  ASSERT_TRUE(fx.server.expect(ft::kPingReq, kWait));
  EXPECT_TRUE(fx.logs->wait_for("P-ping-S", "EnterBackground"));
  EXPECT_TRUE(fx.logs->wait_for("P-ping-S", R"("to_mode":"Adaptive")"));
  // Foreground again: Active.
  fx.runtime.run(fx.engine->ping_enter_foreground());
  EXPECT_TRUE(fx.logs->wait_for("P-ping-S", "EnterForeground"));
  EXPECT_TRUE(fx.logs->wait_for("P-ping-S", R"("from_mode":"Adaptive","to_mode":"Active")"));

  // Once the link is gone the notices find no worker and return.
  ASSERT_TRUE(fx.change_status(ConnectionStatus::idle()));
  ASSERT_TRUE(fx.server.wait_closed(1, kWait));
  fx.runtime.run(fx.engine->ping_enter_background());
  EXPECT_TRUE(fx.server.no_errors());
}

TEST(EngineContextLink, ConnectHandsThePackageToTheLiveLinkOrAnswersItClosed) {
  TransportFixture fx;
  const std::uint16_t port = fx.server.listen(VmspTestServer::Behavior::Accept);
  const std::vector<ServerAddr> servers{ServerAddr{"127.0.0.1:" + std::to_string(port), 1, 0}};

  // Without a link the connect request still hears, at once.
  fx.runtime.run(fx.engine->connect(fx.connect_package(servers, 1)));
  const auto closed = fx.answers->wait_for(1, Millis{0});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, EngineError::ConnectionClosed);

  // With one, the link's connection manager connects and the server answers.
  fx.install_link();
  fx.runtime.run(fx.engine->connect(fx.connect_package(servers, 2)));
  const auto answered = fx.answers->wait_for(2);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, EngineError::Success);
  const auto sent = fx.server.expect(ft::kConnect, kWait);
  ASSERT_TRUE(sent);
  EXPECT_EQ(fx.answers->count(1), 1u);
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
