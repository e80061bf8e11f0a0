// A disconnect followed at once by a connect, through the engine handle,
// with the Disconnect's answer late: it arrives only while the new connect
// is under way. The late answer belongs to the connection the host left; the
// new one keeps its token and its status, and sends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "tests/message_api/message_api_support.h"
#include "tests/support/call_recorder.h"
#include "tests/support/engine_fixture.h"

namespace vlim::test {
namespace {

using namespace std::chrono_literals;

class LateDisconnectAnswer : public EngineFixture {};

TEST_F(LateDisconnectAnswer, LeavesTheNextConnectConnected) {
  constexpr int kRounds = 50;
  auto disconnects = std::make_shared<CallRecorder<EngineError>>();
  auto connects = std::make_shared<CallRecorder<Result<std::string>>>();
  auto rounds_begun = std::make_shared<std::atomic<int>>(0);

  Timeouts timeouts = fixture_timeouts();
  // Only the end of the old link answers the Disconnect, never its wait.
  timeouts.disconnect_ack = Millis{600'000};
  rebuild({.timeouts = timeouts});
  vmsp.on_publish("ppMsgP", Answer{.msg_uid = "server-uid"});
  // The server never answers a Disconnect: the old link's end, which the new
  // connect brings about when it replaces that link, answers it. The new
  // link's Connect is answered only once that late answer has been handled.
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

  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    rounds_begun->store(round);
    engine().disconnect(DisconnectMode::NoPush, disconnects->callback(round));
    engine().connect(kFixtureToken, 0, connects->callback(round));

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
  std::size_t publishes = 0;
  for (const auto& frame : vmsp.frames()) publishes += frame.type == frame_type::kPublish;
  EXPECT_EQ(publishes, static_cast<std::size_t>(kRounds));
  shut_down();
}

}  // namespace
}  // namespace vlim::test
