// Expansion changes through the engine handle: the checks of an update and
// a removal in their orders, the command on the wire, and the stored map
// changed by the server's acknowledgement before the host hears of it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/vmsp_def.h"
#include "tests/message_api/message_api_support.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/full_disk.h"
#include "tests/support/store_hold.h"

namespace vlim {
namespace {

using test::Answer;
using test::CallRecorder;
using Entries = std::vector<MessageExpansionKvInfo>;
using Keys = std::vector<std::string>;

// Connects a user to a scripted server and turns the callback calls into plain return values, so
// that a test reads as a list of calls and expected codes. What reached the server is read back
// from its recorded frames, narrowed to expansion commands, so other publishes on the same topic
// do not disturb the counts.
class ExpansionApi : public test::EngineFixture {
 protected:
  void SetUp() override {
    // Scripted before the connection, so that a command on one of these topics is acknowledged at
    // once; tests that need to time the acknowledgement replace the ppMsgP answer with a silent
    // one.
    for (const char* topic : {"ppMsgP", "pgMsgP", "ugMsg"}) vmsp.on_publish(topic, Answer{});
    connect_user();
  }

  // A stored received message that may be expanded, with `keys` entries.
  MessageBox stored(std::string uid, ConversationType type = ConversationType::Private,
                    std::size_t keys = 0, bool expandable = true) {
    auto m = test::uid_message(*context(), type, "peer", std::move(uid), MessageDirection::Receive,
                               "peer");
    m.is_ext_supported = expandable;
    // The keys are k0 up to k(keys-1), all with the value "v": 295 keys end at k294, and 300 at
    // k299. Tests rely on these names to hit or miss a stored key.
    for (std::size_t i = 0; i < keys; ++i) m.ext_content["k" + std::to_string(i)] = "v";
    return test::store(*context(), std::move(m));
  }

  Result<void> update(Entries entries, std::string uid) {
    // The recorder must not live on this stack frame: if the wait below gives up, a late callback
    // would write into a dead object.
    auto& got = outliving<CallRecorder<Result<void>>>();
    engine().update_message_expansion(std::move(entries), std::move(uid), got.callback());
    // Waits for the answer. None at all is turned into EngineDropped, so a test that expects
    // another code fails on the comparison instead of reading an empty optional.
    auto first = got.first();
    return first ? first->value : Result<void>(std::unexpected(EngineError::EngineDropped));
  }
  Result<void> remove(Keys keys, std::string uid) {
    auto& got = outliving<CallRecorder<Result<void>>>();
    engine().remove_message_expansion(std::move(keys), std::move(uid), got.callback());
    auto first = got.first();
    return first ? first->value : Result<void>(std::unexpected(EngineError::EngineDropped));
  }
  // Folds success and failure into one code, so that one table column can hold both. The success
  // test comes first because error() may be read only from a failed result.
  static EngineError code(const Result<void>& r) {
    return r ? EngineError(EngineError::Success) : r.error();
  }

  std::vector<pb::PbPostMessageRequest> commands(std::string_view topic = "ppMsgP") {
    std::vector<pb::PbPostMessageRequest> out;
    for (const auto& f : command_frames(topic)) {
      pb::PbPostMessageRequest body;
      // command_frames() has parsed these same bytes once already to pick the frame, so a failure
      // here would mean that the recorded body changed in between.
      EXPECT_TRUE(body.ParseFromArray(f.body.data(), static_cast<int>(f.body.size())));
      out.push_back(std::move(body));
    }
    return out;
  }
  // Acknowledges the command frame `index` (of command_frames()).
  void acknowledge(std::size_t index) {
    const auto frames = command_frames();
    // In a helper this assertion leaves only the helper, not the test. A wrong index is then
    // reported as a failure, and no acknowledgement is sent.
    ASSERT_LT(index, frames.size());
    // The frame type fills the upper four bits of the first byte and the lower four stay 0. The
    // payload must carry the command's own message id, which is how the engine tells which pending
    // call is answered.
    vmsp.send_frame(static_cast<std::uint8_t>(test::frame_type::kPublishAck << 4),
                    test::publish_ack_payload(frames[index].message_id, Answer{}));
  }
  // The folder of the connected user's files.
  std::filesystem::path user_folder() const {
    return std::filesystem::path(app_store_folder(context()->engine_config())) / test::kFixtureUser;
  }
  // The list covers the whole test so far, in the order of arrival, and is not emptied by reading.
  // A command therefore keeps its index while later ones come in, and tests can wait for the size
  // to grow.
  std::vector<test::ReceivedFrame> command_frames(std::string_view topic = "ppMsgP") {
    std::vector<test::ReceivedFrame> out;
    for (auto& f : vmsp.frames()) {
      if (f.type != test::frame_type::kPublish || f.topic != topic) continue;
      pb::PbPostMessageRequest body;
      // A body that does not parse is passed over without a failure, as it cannot be an expansion
      // command.
      if (body.ParseFromArray(f.body.data(), static_cast<int>(f.body.size())) &&
          body.object_name() == "VL:MsgExMsg") {
        out.push_back(std::move(f));
      }
    }
    return out;
  }
};

TEST_F(ExpansionApi, UpdateEntryRules) {
  stored("m1");
  Entries same_key;
  for (int i = 0; i < 20; ++i) same_key.push_back({"k" + std::to_string(i), "v"});
  // Makes 21 entries with 20 different keys. The call is accepted, and the value given last for k0
  // is the one sent.
  same_key.push_back({"k0", "later"});
  std::string three_byte_chars;
  // 4096 characters of three bytes each, 12288 bytes in all. This text is accepted as a value and
  // one more character is refused, so the limit counts characters and not bytes.
  for (int i = 0; i < 4096; ++i) three_byte_chars += "\xE2\x82\xAC";  // U+20AC
  struct Case {
    Entries entries;
    EngineError expected;
  };
  // A key of 32 characters passes and one of 33 is a size error, whereas a dot, a blank or an
  // empty key is an invalid parameter. The two kinds of refusal have different codes, so a case
  // must name the right one.
  const std::vector<Case> cases = {
      {same_key, EngineError::Success},
      {{{std::string(32, 'k'), "v"}}, EngineError::Success},
      {{{std::string(33, 'k'), "v"}}, EngineError::MessageExpansionSizeLimitExceed},
      {{{"a.b", "v"}}, EngineError::InvalidParameterMessageExpansion},
      {{{"a b", "v"}}, EngineError::InvalidParameterMessageExpansion},
      {{{"", "v"}}, EngineError::InvalidParameterMessageExpansion},
      {{{"k", three_byte_chars}}, EngineError::Success},
      {{{"k", three_byte_chars + "x"}}, EngineError::MessageExpansionSizeLimitExceed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code(update(c.entries, "m1")), c.expected)
        << c.entries.front().key << " " << c.entries.size();
  }
  const auto sent = commands();
  // The successes are the repeated key, the 32 character key and the 4096 character value. Refused
  // updates must leave no trace on the wire. The assertion is fatal because sent[0] is read next.
  ASSERT_EQ(sent.size(), 3u);  // the successes only
  EXPECT_NE(sent[0].msg_content().find(R"("k0":"later")"), std::string::npos)
      << sent[0].msg_content();
}

TEST_F(ExpansionApi, StoredMapBoundsTheMergedKeys) {
  stored("m295", ConversationType::Private, 295);
  stored("m300", ConversationType::Private, 300);
  Entries five, six;
  // Puts n0 to n4 into five and n5 into six; the insert below then completes six to n0 up to n5.
  for (int i = 0; i < 6; ++i) (i < 5 ? five : six).push_back({"n" + std::to_string(i), "v"});
  six.insert(six.begin(), five.begin(), five.end());
  // 295 stored keys and 6 new ones would make 301, one too many. The refusal must store nothing,
  // or the next call with 5 new keys could not end at exactly 300.
  EXPECT_EQ(code(update(six, "m295")), EngineError::InvalidArgumentCount);
  EXPECT_EQ(code(update(five, "m295")), EngineError::Success);
  // Both keys are already stored, so the merged map still has 300 keys. Adding the entry count to
  // the stored count would give 302 and refuse the call wrongly.
  EXPECT_EQ(code(update({{"k0", "new"}, {"k299", "new"}}, "m300")), EngineError::Success);
}

TEST_F(ExpansionApi, ChecksInTheirOrders) {
  stored("ultra", ConversationType::UltraGroup);
  stored("room", ConversationType::Chatroom);
  stored("fixed", ConversationType::Private, 0, false);
  // Each call here breaks more than one rule where it can, so that the code shows which check
  // comes first: an empty list together with an empty uid is told the count error.
  EXPECT_EQ(code(update({}, "")), EngineError::InvalidArgumentCount);
  EXPECT_EQ(code(remove({}, "")), EngineError::InvalidArgumentCount);
  // The list is too long and the conversation type does not allow removal; the count is checked
  // first.
  EXPECT_EQ(code(remove(Keys(301, "k"), "ultra")), EngineError::InvalidArgumentCount);
  EXPECT_EQ(code(update({{"k", "v"}}, "")), EngineError::InvalidArgumentMessageUid);
  EXPECT_EQ(code(update({{"k", "v"}}, "unknown")), EngineError::InvalidArgumentMessageUid);
  EXPECT_EQ(code(remove({"k"}, "unknown")), EngineError::InvalidArgumentMessageUid);
  // The two operations differ by type: an ultra group message may be updated but not removed from.
  // A chatroom message is refused by both, though with different codes.
  EXPECT_EQ(code(update({{"k", "v"}}, "ultra")), EngineError::Success);
  EXPECT_EQ(code(remove({"k"}, "ultra")), EngineError::MessageExpandConversationTypeNotMatch);
  EXPECT_EQ(code(update({{"k", "v"}}, "room")), EngineError::MessageCantExpand);
  EXPECT_EQ(code(remove({"k"}, "room")), EngineError::MessageExpandConversationTypeNotMatch);
  // The type is fine here and only the message's own flag forbids the change, which both
  // operations report with the same code.
  EXPECT_EQ(code(update({{"k", "v"}}, "fixed")), EngineError::MessageCantExpand);
  EXPECT_EQ(code(remove({"k"}, "fixed")), EngineError::MessageCantExpand);
  // A bad key is refused before a closed link is.
  EXPECT_EQ(code(update({{"bad key", "v"}}, "ultra")),
            EngineError::InvalidParameterMessageExpansion);
  ASSERT_EQ(disconnect(), EngineError::Success);
  // The same unknown uid gave InvalidArgumentMessageUid while connected. ConnectionClosed now
  // shows that the link is checked before the message is looked up.
  EXPECT_EQ(code(update({{"k", "v"}}, "unknown")), EngineError::ConnectionClosed);
  EXPECT_EQ(code(remove({"k"}, "unknown")), EngineError::ConnectionClosed);
  // Only the accepted update of "ultra" was sent; the refused removal and the refused key never
  // reached this topic.
  EXPECT_EQ(commands("ugMsg").size(), 1u);
  shut_down();
  const auto calls = contents("P-update_message_expansion-T");
  const auto results = contents("P-update_message_expansion-R");
  ASSERT_FALSE(calls.empty());
  // A refused call also writes its result record, so the two lists pair up one to one.
  ASSERT_EQ(results.size(), calls.size());
  EXPECT_EQ(calls.front(), R"({"msg_uid":""})");
  EXPECT_EQ(results.front(), R"({"result":"InvalidArgumentCount"})");
}

TEST_F(ExpansionApi, AcknowledgedChangesReachTheStoreBeforeTheCallback) {
  stored("m1", ConversationType::Private, 2);
  // Filled inside the callback with what a host could read at that moment, which is how the test
  // proves that the store was changed first.
  std::optional<MessageBox> seen;
  auto& got = outliving<CallRecorder<Result<void>>>();
  auto record = got.callback();
  engine().update_message_expansion({{"k0", "changed"}, {"added", "1"}}, "m1",
                                    [&, record = std::move(record)](Result<void> r) mutable {
                                      seen = test::stored_by_uid(*context(), "m1");
                                      // Recording comes last: it releases the waiting test thread,
                                      // which then reads seen without a lock.
                                      record(std::move(r));
                                    });
  ASSERT_TRUE(got.first().has_value());
  EXPECT_TRUE(got.first()->value.has_value());
  ASSERT_TRUE(seen.has_value());
  // An update merges: k0 is overwritten, "added" is inserted and k1, which was not named, keeps
  // its value.
  EXPECT_EQ(seen->ext_content, (TextMap{{"added", "1"}, {"k0", "changed"}, {"k1", "v"}}));

  // Keys the message lacks are sent all the same.
  EXPECT_EQ(code(remove({"k1", "missing"}, "m1")), EngineError::Success);
  EXPECT_EQ(test::stored_by_uid(*context(), "m1")->ext_content,
            (TextMap{{"added", "1"}, {"k0", "changed"}}));
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  // sent[1] is the removal, after the update in sent[0]. Its list holds the keys as given, with no
  // filtering against the stored map.
  EXPECT_NE(sent[1].msg_content().find(R"("del":["k1","missing"])"), std::string::npos)
      << sent[1].msg_content();
}

TEST_F(ExpansionApi, ChangesAcknowledgedTogetherAreAllKept) {
  stored("m1");
  // Each pair of commands is answered only once both are on the wire, so
  // that both acknowledgements change the stored map at the same time.
  vmsp.on_publish("ppMsgP", Answer{.silent = true});
  // Shared with the callbacks, which hold copies, so the recorder lives until the last of them is
  // gone even if a failed assertion leaves the test early.
  auto got = std::make_shared<CallRecorder<Result<void>>>();
  constexpr int kRounds = 20;
  TextMap expected;
  for (int round = 0; round < kRounds; ++round) {
    const std::string a = "a" + std::to_string(round);
    const std::string b = "b" + std::to_string(round);
    // Round r uses the slots 2r and 2r + 1, so each answer can be told apart over all the rounds.
    engine().update_message_expansion(
        {{a, "1"}}, "m1", [got, round](Result<void> r) { got->callback(2 * round)(r); });
    engine().update_message_expansion(
        {{b, "2"}}, "m1", [got, round](Result<void> r) { got->callback(2 * round + 1)(r); });
    // The frame list keeps growing, so round 0 waits for 2 commands, round 1 for 4, and the newest
    // pair is always at sent - 2 and sent - 1.
    const std::size_t sent = 2 * static_cast<std::size_t>(round + 1);
    ASSERT_TRUE(testing::wait_until([&] { return command_frames().size() >= sent; }));
    const auto frames = command_frames();
    for (std::size_t i = sent - 2; i < sent; ++i) {
      vmsp.send_frame(static_cast<std::uint8_t>(test::frame_type::kPublishAck << 4),
                      test::publish_ack_payload(frames[i].message_id, Answer{}));
    }
    ASSERT_TRUE(got->wait_total(sent));
    for (int id : {2 * round, 2 * round + 1}) EXPECT_TRUE(got->first(id)->value.has_value());
    // If both changes read the old map before either wrote, the second write would erase the first
    // key. Both must be there although both callers were told success.
    const auto kept = test::stored_by_uid(*context(), "m1")->ext_content;
    EXPECT_TRUE(kept.contains(a) && kept.contains(b)) << "round " << round;
    expected.insert_or_assign(a, "1");
    expected.insert_or_assign(b, "2");
  }
  // Checks all 40 keys once more, as a later round could have dropped a key of an earlier one.
  EXPECT_EQ(test::stored_by_uid(*context(), "m1")->ext_content, expected);
}

// A change the server acknowledges once its user has logged out is written
// nowhere: its caller hears that the login ended, never 0 over a stored map
// that lacks it. A NoPush logout leaves the link waiting for the
// Disconnect's answer, so the acknowledgements still come; a KeepPush one
// ends the link at once. One acknowledged before the logout is stored and
// told 0.
class ExpansionAcrossLogout : public ExpansionApi,
                              public ::testing::WithParamInterface<DisconnectMode> {};

TEST_P(ExpansionAcrossLogout, AChangeAcknowledgedAfterItsLogoutIsToldItsLoginEnded) {
  const DisconnectMode mode = GetParam();
  Timeouts slow = test::fixture_timeouts();
  // A minute for the Disconnect's answer, so that this wait does not run out while the test is
  // still sending acknowledgements.
  slow.disconnect_ack = Millis{60'000};
  rebuild({.timeouts = slow});
  connect_user();
  stored("m1", ConversationType::Private, 1);
  vmsp.on_publish("ppMsgP", Answer{.silent = true});
  // The server stays silent on a Disconnect, which lets the test put the acknowledgements between
  // the logout and its answer.
  vmsp.answer_disconnects(std::nullopt);
  auto got = std::make_shared<CallRecorder<Result<void>>>();
  engine().update_message_expansion({{"before", "1"}}, "m1", got->callback(0));
  engine().update_message_expansion({{"after", "1"}}, "m1", got->callback(1));
  engine().remove_message_expansion({"k0"}, "m1", got->callback(2));
  ASSERT_TRUE(testing::wait_until([&] { return command_frames().size() >= 3; }));
  acknowledge(0);
  // The first change must be finished before the logout is queued, or it would fall into the same
  // case as the other two.
  ASSERT_TRUE(got->wait_total(1));
  EXPECT_TRUE(got->first(0)->value.has_value());

  auto left = std::make_shared<CallRecorder<EngineError>>();
  engine().disconnect(mode, left->callback());
  // Queued behind the disconnect: the login has ended once it answers.
  EXPECT_EQ(engine().get_user_id().value(), std::nullopt);
  if (mode == DisconnectMode::NoPush) {
    acknowledge(1);
    acknowledge(2);
  }
  ASSERT_TRUE(got->wait_total(3));
  // One update and one removal were pending, and both must hear of the ended login, whether an
  // acknowledgement came or the link just closed.
  EXPECT_EQ(code(got->first(1)->value), EngineError::ConnectionClosed);
  EXPECT_EQ(code(got->first(2)->value), EngineError::ConnectionClosed);
  if (mode == DisconnectMode::NoPush) vmsp.send_disconnect(4);
  ASSERT_TRUE(left->first());

  // The user's database is open only while the user is logged in, so the stored map can be read
  // again only after a new connection.
  connect_user();
  // Neither pending change left a mark: "after" is absent and k0 is still there. Only the one
  // acknowledged in time is kept.
  EXPECT_EQ(test::stored_by_uid(*context(), "m1")->ext_content,
            (TextMap{{"before", "1"}, {"k0", "v"}}));
  // Still three answers after the new login, so no pending change was told twice.
  EXPECT_EQ(got->total(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExpansionAcrossLogout,
                         ::testing::Values(DisconnectMode::NoPush, DisconnectMode::KeepPush),
                         [](const auto& info) { return std::string(to_text(info.param)); });

// A change the store cannot write (a full disk) is told the store's code,
// and the stored map stays as it was; once the disk takes writes again the
// same change is stored and told 0.
TEST_F(ExpansionApi, AChangeTheStoreCannotWriteIsToldTheStoresCode) {
  stored("m1", ConversationType::Private, 1);
  {
    // Lives only in this block; writes work again once it is destroyed at the closing brace.
    test::FullDisk disk(user_folder());
    EXPECT_EQ(code(update({{"new", "1"}}, "m1")), EngineError::DatabaseIOError);
    EXPECT_EQ(code(remove({"k0"}, "m1")), EngineError::DatabaseIOError);
    // At least one refused write for each of the two calls, which ties their codes to the disk and
    // not to some earlier check.
    EXPECT_GE(disk.refused(), 2u);
  }
  EXPECT_EQ(test::stored_by_uid(*context(), "m1")->ext_content, (TextMap{{"k0", "v"}}));
  EXPECT_EQ(code(update({{"new", "1"}}, "m1")), EngineError::Success);
  EXPECT_EQ(test::stored_by_uid(*context(), "m1")->ext_content,
            (TextMap{{"k0", "v"}, {"new", "1"}}));
}

// Destroy while an acknowledged change is being written cuts the write:
// the caller hears the engine's end, not 0.
TEST_F(ExpansionApi, AChangeDestroyCutsBeforeItIsWrittenIsToldTheEnd) {
  stored("m1");
  test::StoreHold hold;
  // Holds the writer just before an update of the message table. It is installed after m1 is
  // stored.
  ASSERT_TRUE(run(hold.install(context(), "BEFORE UPDATE ON vlt_message")));
  auto got = std::make_shared<CallRecorder<Result<void>>>();
  engine().update_message_expansion({{"k", "v"}}, "m1", got->callback());
  // Past this point the acknowledgement has arrived and its write has begun, yet nothing is
  // changed. Shutting down earlier would test a change still waiting for the server.
  ASSERT_TRUE(hold.wait_entered());
  shut_down();
  const auto told = got->first();
  ASSERT_TRUE(told);
  EXPECT_EQ(code(told->value), EngineError::EngineDropped);
  // The cut write must not produce a second answer on top of the engine's end.
  EXPECT_EQ(got->total(), 1u);
}

}  // namespace
}  // namespace vlim
