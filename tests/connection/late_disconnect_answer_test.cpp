// Connects and disconnects queued back to back through the engine handle.
// A disconnect ends every connect the host asked for before it, and only
// those: a disconnect followed at once by a connect, with the Disconnect's
// answer late (it comes only while the new connect is under way, waiting for
// the old link's end), leaves the new connection its token and its status;
// connects queued before a disconnect end with it, and nothing of theirs
// brings the user back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/message_api/message_api_support.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/call_recorder.h"
#include "tests/support/engine_fixture.h"

namespace vlim::test {
namespace {

using namespace std::chrono_literals;

class LateDisconnectAnswer : public EngineFixture {
 protected:
  // The Publish frames the server has received.
  std::size_t publishes() const {
    std::size_t count = 0;
    for (const auto& frame : vmsp.frames()) count += frame.type == frame_type::kPublish;
    return count;
  }
};

TEST_F(LateDisconnectAnswer, LeavesTheNextConnectConnected) {
  constexpr int kRounds = 50;
  auto disconnects = std::make_shared<CallRecorder<EngineError>>();
  auto connects = std::make_shared<CallRecorder<Result<std::string>>>();
  auto rounds_begun = std::make_shared<std::atomic<int>>(0);

  Timeouts timeouts = fixture_timeouts();
  // Only the server's answer ends the old link, never its wait.
  timeouts.disconnect_ack = Millis{600'000};
  rebuild({.timeouts = timeouts});
  vmsp.on_publish("ppMsgP", Answer{.msg_uid = "server-uid"});
  // The server answers a Disconnect only when the test says, once the new
  // connect is under way (it waits for the old link's end). The new link's
  // Connect is answered only once that late answer has been handled.
  vmsp.answer_disconnects(std::nullopt);
  vmsp.on_connect([disconnects, rounds_begun](const ReceivedFrame&) {
    const int rounds = rounds_begun->load();
    if (rounds > 0) {
      EXPECT_TRUE(disconnects->wait_total(static_cast<std::size_t>(rounds)))
          << "the Disconnect of round " << rounds << " was not answered";
    }
    return ConnectAnswer{};
  });
  connect_user();
  // The connection of the link up: the one of the last Connect.
  const auto link_up = [&] {
    int connection = -1;
    for (const auto& frame : vmsp.frames()) {
      if (frame.type == frame_type::kConnect) connection = frame.connection;
    }
    return connection;
  };

  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    rounds_begun->store(round);
    const int old_link = link_up();
    engine().disconnect(DisconnectMode::NoPush, disconnects->callback(round));
    engine().connect(kFixtureToken, 0, connects->callback(round));
    bool connecting = false;
    for (int i = 0; i < 10'000 && !connecting; ++i) {
      connecting = engine().get_connection_status().value() == ConnectionStatus::connecting();
      if (!connecting) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(connecting);
    vmsp.send_disconnect(4, old_link);

    const auto connected = connects->first(round);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(connected->value.has_value()) << connected->value.error().name();
    EXPECT_EQ(*connected->value, kFixtureUser);
    const auto disconnected = disconnects->first(round);
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(disconnected->value, EngineError::Success);
    ASSERT_EQ(engine().get_connection_status().value(), ConnectionStatus::connected());
    EXPECT_EQ(engine().get_user_id().value(), std::optional<std::string>(kFixtureUser));

    auto sent = std::make_shared<SendEvents>();
    engine().send_message(text(*context(), "after round " + std::to_string(round)), std::nullopt,
                          sent->result(), sent->saved());
    ASSERT_TRUE(sent->wait_result());
    const auto result = sent->of("result");
    ASSERT_EQ(result.size(), 1u);
    ASSERT_EQ(result[0].code, EngineError::Success) << result[0].code.name();
    EXPECT_EQ(result[0].message.sent_status, SentStatus::SENT);
  }
  EXPECT_EQ(connects->total(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(disconnects->total(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(records("P-disconnect_late_answer-S").size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(publishes(), static_cast<std::size_t>(kRounds));
  shut_down();
}

// Sends queued before a disconnect whose acknowledgements come after it
// (the Disconnect itself is never answered, its wait runs out): each send
// told successful has its row SENT when the user's database is next opened,
// not FAILED by the repair of sends left unanswered.
TEST_F(LateDisconnectAnswer, StoresTheAcknowledgementsOfTheSendsBeforeIt) {
  constexpr int kRounds = 5;
  constexpr int kSends = 10;
  vmsp.on_publish("ppMsgP", Answer{.msg_uid = "late-uid", .delay = Millis{200}});
  vmsp.answer_disconnects(std::nullopt);
  int told_sent = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    connect_user();
    const std::size_t published = publishes();
    std::vector<std::shared_ptr<SendEvents>> sends;
    for (int i = 0; i < kSends; ++i) {
      auto& sent = *sends.emplace_back(std::make_shared<SendEvents>());
      engine().send_message(text(*context(), "before the disconnect"), std::nullopt, sent.result(),
                            sent.saved());
    }
    // A send that a logout meets before the link has it ends there: the
    // disconnect goes once the first send is on the link, so that its
    // acknowledgement comes after it whatever the machine's speed.
    ASSERT_TRUE(testing::wait_until([&] { return publishes() > published; }));
    ASSERT_EQ(disconnect(), EngineError::Success);
    std::vector<std::int64_t> successes;
    for (const auto& sent : sends) {
      ASSERT_TRUE(sent->wait_result());
      const auto result = sent->of("result");
      ASSERT_EQ(result.size(), 1u);
      if (result[0].code == EngineError::Success) successes.push_back(result[0].message.message_id);
    }
    told_sent += static_cast<int>(successes.size());

    connect_user();
    for (const std::int64_t id : successes) {
      const auto stored = run(context()->db_agent().for_host_call().get_message_by_id(id));
      ASSERT_TRUE(stored.has_value()) << stored.error().name();
      ASSERT_TRUE(stored->has_value()) << "row " << id;
      EXPECT_EQ((*stored)->sent_status, SentStatus::SENT) << "row " << id << " was told sent";
      EXPECT_EQ((*stored)->message_uid, "late-uid") << "row " << id;
    }
    ASSERT_EQ(disconnect(), EngineError::Success);
  }
  // The disconnect goes out behind the first sends at least.
  EXPECT_GT(told_sent, 0);
}

class QueuedConnects : public EngineFixture {
 protected:
  // The Connects of a round are answered only once the round's disconnect
  // has called back: no connect queued before it can finish before it runs.
  void hold_connects_for_the_disconnect() {
    vmsp.on_connect([disconnects = disconnects, round = round](const ReceivedFrame&) {
      const int current = round->load();
      if (current > 0) {
        EXPECT_TRUE(disconnects->wait_total(static_cast<std::size_t>(current)))
            << "the disconnect of round " << current << " did not call back";
      }
      return ConnectAnswer{};
    });
  }

  // A cancelled connect drops its navigation request or its link where it
  // stands, also half-way through the TLS handshake, which the servers
  // record; nothing else may be refused.
  void expect_only_dropped_handshakes() {
    for (const auto& error : navi.errors()) {
      EXPECT_EQ(error, "tls handshake failed: stream truncated");
    }
    navi_faulty();
    for (const auto& error : vmsp.errors()) {
      EXPECT_NE(error.find(": TLS handshake: "), std::string::npos) << error;
    }
    vmsp_faulty();
  }

  // Where a round starts: Connected; Idle, on a new engine; or logged out
  // by an earlier disconnect, with the user's login cached (a connect then
  // opens the user's database before it asks the server).
  enum class Start { Connected, Idle, LoggedOut };
  struct StartCase {
    const char* name;
    Start start;
  };
  static constexpr StartCase kStarts[] = {
      {"from Connected", Start::Connected},
      {"from Idle", Start::Idle},
      {"after a logout", Start::LoggedOut},
  };

  void begin_round(int number, Start start) {
    round->store(0);
    const auto logged_out = ConnectionStatus::disconnected(DisconnectError::UserLogout);
    switch (start) {
      case Start::Connected:
        if (engine().get_connection_status().value() != ConnectionStatus::connected()) {
          connect_user();
        }
        break;
      case Start::Idle:
        rebuild({});
        ASSERT_EQ(engine().get_connection_status().value(), ConnectionStatus::idle());
        break;
      case Start::LoggedOut: {
        const ConnectionStatus now = engine().get_connection_status().value();
        if (now != logged_out) {
          if (now != ConnectionStatus::connected()) connect_user();
          ASSERT_EQ(disconnect(), EngineError::Success);
        }
        ASSERT_EQ(engine().get_connection_status().value(), logged_out);
        break;
      }
    }
    round->store(number);
  }

  std::shared_ptr<CallRecorder<EngineError>> disconnects =
      std::make_shared<CallRecorder<EngineError>>();
  std::shared_ptr<CallRecorder<Result<std::string>>> connects =
      std::make_shared<CallRecorder<Result<std::string>>>();
  std::shared_ptr<std::atomic<int>> round = std::make_shared<std::atomic<int>>(0);
};

// From each start: connect, connect and disconnect queued together. Each
// connect is told once that it ended without a connection of its own
// (refused as one exists, or cancelled), the disconnect once that it is
// done, and the engine ends logged out with the user's files closed.
TEST_F(QueuedConnects, ADisconnectEndsTheConnectsQueuedBeforeIt) {
  constexpr int kRounds = 50;
  hold_connects_for_the_disconnect();
  int number = 0;
  for (const auto& start : kStarts) {
    SCOPED_TRACE(start.name);
    std::vector<std::string> faults;
    for (int i = 1; i <= kRounds; ++i) {
      SCOPED_TRACE(i);
      ++number;
      begin_round(number, start.start);
      engine().connect(kFixtureToken, 0, connects->callback(2 * number - 1));
      engine().connect(kFixtureToken, 0, connects->callback(2 * number));
      engine().disconnect(DisconnectMode::NoPush, disconnects->callback(number));

      for (const int id : {2 * number - 1, 2 * number}) {
        const auto connected = connects->first(id);
        ASSERT_TRUE(connected);
        if (connected->value) {
          faults.push_back("round " + std::to_string(i) + ": connect " + std::to_string(id) +
                           " connected");
        } else {
          const EngineError code = connected->value.error();
          EXPECT_TRUE(code == EngineError::ConnectionExists ||
                      code == EngineError::ConnectionCancel)
              << code.name();
        }
      }
      const auto disconnected = disconnects->first(number);
      ASSERT_TRUE(disconnected);
      EXPECT_EQ(disconnected->value, EngineError::Success);
      const ConnectionStatus status = engine().get_connection_status().value();
      if (status != ConnectionStatus::disconnected(DisconnectError::UserLogout)) {
        faults.push_back("round " + std::to_string(i) + " ended " + status.debug());
      }
      if (const auto user = engine().get_user_id().value()) {
        faults.push_back("round " + std::to_string(i) + " ended with the files of " + *user +
                         " open");
      }
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n"
                                << ::testing::PrintToString(faults);
  }
  for (const auto& [id, calls] : connects->calls()) EXPECT_EQ(calls.size(), 1u) << id;
  for (const auto& [id, calls] : disconnects->calls()) EXPECT_EQ(calls.size(), 1u) << id;
  EXPECT_EQ(connects->total(), 2 * std::size(kStarts) * kRounds);
  EXPECT_EQ(disconnects->total(), std::size(kStarts) * kRounds);
  expect_only_dropped_handshakes();
}

// Connect, disconnect and connect queued together: the connect asked for
// after the disconnect starts a new connection and keeps it.
TEST_F(QueuedConnects, AConnectAfterTheDisconnectConnects) {
  constexpr int kRounds = 20;
  hold_connects_for_the_disconnect();
  int number = 0;
  for (const auto& start : kStarts) {
    SCOPED_TRACE(start.name);
    for (int i = 1; i <= kRounds; ++i) {
      SCOPED_TRACE(i);
      ++number;
      begin_round(number, start.start);
      engine().connect(kFixtureToken, 0, connects->callback(2 * number - 1));
      engine().disconnect(DisconnectMode::NoPush, disconnects->callback(number));
      engine().connect(kFixtureToken, 0, connects->callback(2 * number));

      const auto before = connects->first(2 * number - 1);
      ASSERT_TRUE(before);
      ASSERT_FALSE(before->value.has_value());
      EXPECT_TRUE(before->value.error() == EngineError::ConnectionExists ||
                  before->value.error() == EngineError::ConnectionCancel)
          << before->value.error().name();
      const auto disconnected = disconnects->first(number);
      ASSERT_TRUE(disconnected);
      EXPECT_EQ(disconnected->value, EngineError::Success);
      const auto after = connects->first(2 * number);
      ASSERT_TRUE(after);
      ASSERT_TRUE(after->value.has_value()) << after->value.error().name();
      EXPECT_EQ(*after->value, kFixtureUser);
      EXPECT_EQ(engine().get_connection_status().value(), ConnectionStatus::connected());
      EXPECT_EQ(engine().get_user_id().value(), std::optional<std::string>(kFixtureUser));
    }
  }
  for (const auto& [id, calls] : connects->calls()) EXPECT_EQ(calls.size(), 1u) << id;
  for (const auto& [id, calls] : disconnects->calls()) EXPECT_EQ(calls.size(), 1u) << id;
  expect_only_dropped_handshakes();
}

}  // namespace
}  // namespace vlim::test
