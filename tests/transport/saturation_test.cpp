// Saturation: more requests than the command channel holds, while the
// answer handlers of earlier requests hand over new ones. Nothing may
// deadlock, and every request is answered exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test {
namespace {

constexpr int kFirst = 300;   // sent at once by as many tasks
constexpr int kTotal = 3000;  // the rest are sent by answer handlers

TEST(CmpSaturation, HandlersQueueNewRequestsWhileTheChannelIsFull) {
  TransportFixture fx;
  auto agent = fx.connected_link();
  // Every answer asks for a confirmation: the loops carry the confirmations
  // too.
  fx.server.on_query("sat", Answer{.qos = 1});
  auto next = std::make_shared<std::atomic<int>>(kFirst);
  // Each answer's handler sends the next request until kTotal were made.
  std::function<std::unique_ptr<Request>(int)> make;
  make = [&fx, next, &make](int tag) {
    return fx.request(
        tag, {0x08, 0x01},
        [next, &make](std::shared_ptr<EngineContext> engine) -> boost::asio::awaitable<void> {
          const int tag = next->fetch_add(1);
          if (tag >= kTotal) return []() -> boost::asio::awaitable<void> { co_return; }();
          return engine->send_query(VmspQuery("sat", "target", make(tag), 0));
        });
  };
  for (int tag = 0; tag < kFirst; ++tag) {
    fx.runtime.spawn(fx.engine->send_query(VmspQuery("sat", "target", make(tag), 0)));
  }
  // Meanwhile the live link is set again and again: each change waits for
  // the link's readers, which must never hold it while they wait for room.
  const auto deadline = std::chrono::steady_clock::now() + Millis{120'000};
  while (!fx.answers->wait_count(kTotal + 1, Millis{5}) &&
         std::chrono::steady_clock::now() < deadline) {
    fx.runtime.run(
        fx.engine->connect_context().set_connection_context(ConnectionContext(nullptr, agent)));
  }
  ASSERT_TRUE(fx.answers->wait_count(kTotal + 1, Millis{0}))
      << fx.answers->all().size() << " answers";
  for (int tag = 0; tag < kTotal; ++tag) {
    ASSERT_EQ(fx.answers->count(tag), 1u) << tag;
  }
  for (const auto& answer : fx.answers->all()) EXPECT_EQ(answer.status, EngineError::Success);
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
