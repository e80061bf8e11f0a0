// Many connect / query / disconnect cycles against the test server while it
// drops and stalls at random: every callback arrives exactly once, and the
// host hears only status sequences the state table allows.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/vmsp/request/connection/disconnect.h"
#include "engine/src/vmsp/vmsp_def.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test {
namespace {

namespace asio = boost::asio;

constexpr int kCycles = 1'000;

asio::awaitable<void> disconnect_task(std::shared_ptr<EngineContext> engine,
                                      std::unique_ptr<Request> request) {
  co_await engine->disconnect(std::move(request), DisconnectMode::NoPush);
}

TEST(TransportSoak, CyclesWithRandomDropsAndStalls) {
  auto timeouts = test_timeouts();
  timeouts.connect_ack = Millis{150};
  timeouts.disconnect_ack = Millis{150};
  TransportFixture fx(timeouts);

  // The server's choices come from one seeded generator on its own thread.
  auto rng = std::make_shared<std::mt19937>(2026);
  auto roll = [rng](int percent) { return static_cast<int>((*rng)() % 100) < percent; };
  fx.server.on_connect([&fx, roll](const ReceivedFrame&) {
    if (roll(3)) return ConnectAnswer{.silent = true};  // stalls: the walk times out
    if (roll(3)) {
      fx.server.close(0);  // drops the link before answering
      return ConnectAnswer{.silent = true};
    }
    return ConnectAnswer{};
  });
  fx.server.on_query("", [&fx, roll](const ReceivedFrame&) {
    if (roll(5)) return Answer{.silent = true};  // stalls: the request times out
    if (roll(5)) {
      fx.server.close(0);
      return Answer{.silent = true};
    }
    return Answer{.body = {1}, .qos = static_cast<std::uint8_t>(roll(50) ? 1 : 0)};
  });
  fx.server.answer_disconnects(4);

  std::atomic<int> disconnects{0};
  int connected = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    if (fx.connect_user()) ++connected;
    auto query = fx.query(cycle);
    query.timeout = Millis{150};
    fx.send_query(std::move(query));
    ASSERT_TRUE(fx.answers->wait_for(cycle));
    fx.runtime.run(disconnect_task(
        fx.engine, std::make_unique<DisconnectRequest>(
                       cycle, fx.engine->connect_context().connect_generation(),
                       std::weak_ptr<CmpAgent>(), [&disconnects] { ++disconnects; })));
    // The next connect starts once this disconnect has completed, as the
    // host's calls are ordered.
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (disconnects <= cycle && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(Millis{1});
    }
    ASSERT_EQ(disconnects, cycle + 1);
  }
  ASSERT_TRUE(fx.answers->wait_count(kCycles));
  // Past every time-out: nothing arrives twice.
  std::this_thread::sleep_for(Millis{300});
  EXPECT_EQ(disconnects, kCycles);
  for (int cycle = 0; cycle < kCycles; ++cycle) ASSERT_EQ(fx.answers->count(cycle), 1u) << cycle;
  EXPECT_GT(connected, kCycles / 2);

  // Each status the host heard follows from the one before.
  ConnectionStatus held;
  for (const auto& heard : fx.heard()) {
    SCOPED_TRACE(heard.debug());
    const auto next = held.trans(heard);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, heard);
  }
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
