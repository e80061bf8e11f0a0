// A refused change whose wait ends just as the newer sync time arrives: the
// wait's end and the re-send race for its callback, which runs exactly once,
// with 26002 or with the re-sent change's result.
#include <gtest/gtest.h>

#include "tests/request/conversation_request_util.h"

namespace vlim::test {
namespace {

TEST(ConversationSettingRace, TheWaitsEndAndTheResendRaceForOneCallback) {
  // The pull's answer comes about when the wait ends.
  ConversationPeer peer(conversation_timeouts(Millis{20}));
  peer.store_sync_time(1);
  // A change stamped with the stored time is refused; one stamped with a
  // newer time accepted.
  peer.fx.server.on_query("setSeAtt", [](const ReceivedFrame& frame) {
    const auto sent = read_body<pb::PbPinConversationsRequest>(frame).sync_time();
    return sent % 2 == 1 ? Answer{.status = 26002} : answer_with(sent + 1);
  });
  peer.fx.server.on_query("pullSeAtts", [](const ReceivedFrame& frame) {
    const auto sent = read_body<pb::PbPullConversationStatusRequest>(frame).sync_time();
    auto answer = answer_with(sent + 1);
    answer.delay = Millis{sent % 40};
    return answer;
  });
  Outcomes<Ids> done;
  constexpr int kRounds = 24;
  std::int64_t stored = 1;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = std::to_string(round);
    peer.send(peer.builder().build_pin_conversations(
        {ConversationIdentifier{ConversationType::Private, key, ""}}, true, true, false, stored,
        done.callback(key)));
    const auto got = done.wait_for(key);
    ASSERT_TRUE(got) << key;
    if (*got) {
      EXPECT_EQ(**got, (Ids{ConversationIdentifier{ConversationType::Private, key, ""}}));
    } else {
      EXPECT_EQ(got->error(), EngineError::SettingSyncFailed);
    }
    // The next round starts from an odd stored time again.
    stored = peer.stored_sync_time() + 2;
    if (stored % 2 == 0) ++stored;
    peer.store_sync_time(stored);
  }
  // Late re-sends have had time to answer.
  ASSERT_TRUE(peer.fx.server.no_errors());
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(done.count(std::to_string(round)), 1u);
}

}  // namespace
}  // namespace vlim::test
