// The server connect: the walk of the navigation's server addresses, the
// connect waiter, and what the connect request is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "engine/src/cmp/cmp_agent.h"
#include "engine/src/engine_context/engine_context.h"
#include "tests/support/test_cert.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test {
namespace {

namespace ft = frame_type;
using Behavior = VmspTestServer::Behavior;
using Clock = std::chrono::steady_clock;

ServerAddr server_at(const std::string& host, std::uint16_t port, std::int64_t protocol = 1) {
  return ServerAddr{host + ":" + std::to_string(port), protocol, 0};
}

// Records reach the host listener on the logger's own thread: waits until
// `count` records of `tag` holding `text` came, or gives how many did.
std::size_t wait_records(TransportFixture& fx, std::string_view tag, std::string_view text,
                         std::size_t count) {
  const auto deadline = Clock::now() + kWait;
  std::size_t n = 0;
  while (true) {
    n = 0;
    for (const auto& r : fx.logs->all()) {
      n += r.tag == tag && r.content.find(text) != std::string::npos ? 1 : 0;
    }
    if (n >= count || Clock::now() > deadline) return n;
    std::this_thread::sleep_for(Millis{10});
  }
}

TEST(ServerConnect, Outcomes) {
  const struct {
    const char* name;
    std::vector<Behavior> listeners;
    std::function<std::vector<ServerAddr>(const std::vector<std::uint16_t>&)> servers;
    EngineError status;
    std::optional<std::uint16_t> answer_code;  // the ConnectAck's code, when one comes
  } cases[] = {
      {"no address",
       {},
       [](auto&) { return std::vector<ServerAddr>{}; },
       EngineError::SocketConnectionFailed,
       std::nullopt},
      {"every address fails",
       {Behavior::Accept},
       [](auto& p) {
         return std::vector<ServerAddr>{{"127.0.0.1", 1, 0}, server_at("ws://127.0.0.1", p[0])};
       },
       EngineError::SocketConnectionFailed,
       std::nullopt},
      {"a refusal ends the walk",
       {Behavior::Stall, Behavior::Refuse},
       [](auto& p) {
         return std::vector<ServerAddr>{server_at("127.0.0.1", p[0]), server_at("127.0.0.1", p[1])};
       },
       EngineError::ConnectRefused,
       std::nullopt},
      {"a later address wins",
       {Behavior::Stall, Behavior::Accept},
       [](auto& p) {
         return std::vector<ServerAddr>{server_at("127.0.0.1", p[0]), server_at("127.0.0.1", p[1])};
       },
       EngineError::Success,
       0},
      {"TLS",
       {Behavior::Tls},
       [](auto& p) { return std::vector<ServerAddr>{server_at("localhost", p[0], 2)}; },
       EngineError::Success,
       0},
      // Whether a refused login ends the connect is the connect request's
      // call: the walk delivers every answer.
      {"an answer that refuses the login",
       {Behavior::Accept},
       [](auto& p) { return std::vector<ServerAddr>{server_at("127.0.0.1", p[0])}; },
       EngineError::Success,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Time-outs past the test's waits: a walk that waited for one fails.
    Timeouts times = test_timeouts();
    times.socket_connect = times.connect_ack = times.request = Millis{3'600'000};
    TransportFixture fx(times, test_certificates().ca_pem);
    std::vector<std::uint16_t> ports;
    for (auto behavior : c.listeners) ports.push_back(fx.server.listen(behavior));
    if (c.answer_code) fx.server.on_connect(ConnectAnswer{.code = *c.answer_code});
    auto agent = fx.install_link();
    const auto answer = fx.connect(agent, c.servers(ports), 1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(fx.answers->count(1), 1u);
    if (c.answer_code) {
      // The ConnectAck's payload, for the connect request to read.
      ASSERT_TRUE(answer->body);
      ASSERT_GE(answer->body->size(), 2u);
      EXPECT_EQ((*answer->body)[1], *c.answer_code);
      EXPECT_TRUE(fx.logs->wait_for("P-connect_socket_send-R", "Success"));
    } else {
      EXPECT_FALSE(answer->body);
      EXPECT_TRUE(fx.server.frames().empty());
    }
    EXPECT_TRUE(fx.server.no_errors());
  }
}

TEST(ServerConnect, AttemptsStartStaggeredAndTheWinnerNamesTheOthers) {
  auto timeouts = test_timeouts();
  timeouts.connect_address_interval = Millis{300};
  TransportFixture fx(timeouts);
  const auto a = fx.server.listen(Behavior::Stall);
  const auto b = fx.server.listen(Behavior::Stall);
  const auto c = fx.server.listen(Behavior::Accept);
  auto agent = fx.install_link();
  const auto start = Clock::now();
  const auto answer = fx.connect(
      agent, {server_at("127.0.0.1", a), server_at("127.0.0.1", b), server_at("127.0.0.1", c)});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, EngineError::Success);
  // The third address starts two intervals after the first.
  EXPECT_GE(Clock::now() - start, Millis{600});
  EXPECT_EQ(wait_records(fx, "P-connect_socket-E", "connect tcp dropped.", 2), 2u);
  EXPECT_TRUE(fx.logs->wait_for("P-connect_socket_addr-S", "127.0.0.1:" + std::to_string(c)));
  EXPECT_TRUE(fx.server.no_errors());
}

// The first socket's Connect is never answered: after the answer's time-out
// the walk drops that socket and goes on with the next address. The end of
// the dropped socket's loops must not touch the new socket's waiter.
TEST(ServerConnect, AnUnansweredConnectFallsBackToTheNextAddress) {
  auto timeouts = test_timeouts();
  timeouts.connect_ack = Millis{500};
  TransportFixture fx(timeouts);
  const auto a = fx.server.listen(Behavior::Accept);
  const auto b = fx.server.listen(Behavior::Accept);
  auto connects = std::make_shared<std::atomic<int>>(0);
  fx.server.on_connect([connects](const ReceivedFrame&) {
    return ConnectAnswer{.silent = connects->fetch_add(1) == 0};
  });
  auto agent = fx.install_link();
  const auto answer = fx.connect(agent, {server_at("127.0.0.1", a), server_at("127.0.0.1", b)});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, EngineError::Success);
  EXPECT_EQ(connects->load(), 2);
  EXPECT_TRUE(fx.server.wait_closed(1, kWait));

  // The link now runs on the second socket.
  fx.set_status(ConnectionStatus::connected());
  fx.send_query(fx.query(2));
  const auto query = fx.answers->wait_for(2);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, EngineError::Success);
  const auto frame = fx.server.expect(ft::kQuery, kWait);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->connection, 2);
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
