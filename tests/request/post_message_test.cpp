// The message send request: the package and body built from a message (the
// flag words, the topic and QoS of each conversation type, which fields are
// present), checked independently through `protoc --decode_raw`; and the
// send against the strict test server: the acknowledgement written into the
// message, its stored copy and the pull bookkeeping.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "tests/request/message_request_util.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {
namespace {

// For the package tests, which build a publish and never send it.
PostMessageRequest::Callback ignore_outcome() {
  return [](EngineError, MessageBox) -> asio::awaitable<void> { co_return; };
}

// The text "{}" is passed as the content, so the body carries that and not the "hello" of
// content_of. Both statics live until the program ends, so the timeouts outlast the builder made
// from them. No login is given, as nothing is sent.
VmspPublish build(const MessageBox& message, std::optional<SendMessageOption> option = {}) {
  static const Timeouts timeouts;
  static const RequestBuilder builder(timeouts);
  return builder.build_post_message(message, "{}", option, nullptr, ignore_outcome());
}

// Reads the bytes back through the generated class, which gives access to field presence. The
// wire-form test uses decode_raw instead, which knows field numbers only.
pb::PbPostMessageRequest body_of(const VmspPublish& publish) {
  pb::PbPostMessageRequest body;
  const auto bytes = publish.request->get_pb_data();
  EXPECT_TRUE(body.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return body;
}

// Only the name, the flag and the command mark vary. The last member, left false here, is the
// delete mark that the final package test sets by hand.
MessageType type(std::string name, MessageFlag flag, bool command = false) {
  return MessageType{std::move(name), flag, false, command, false};
}

// Status changes both topic and QoS for Private, Group and Chatroom: ppMsgP becomes ppMsgS and the
// QoS drops to at most once. UltraGroup and PublicService keep QosAtLastOnce even for Status, and
// System leaves the package target empty.
TEST(PostMessagePackage, TopicQosAndTargetByConversationTypeAndFlag) {
  const struct {
    ConversationType conv;
    MessageFlag flag;
    const char* topic;
    VmspQos qos;
    const char* target;
  } cases[] = {
      {ConversationType::Private, MessageFlag::Count, "ppMsgP", VmspQos::QosAtLastOnce, "t"},
      {ConversationType::Private, MessageFlag::Status, "ppMsgS", VmspQos::QosAtMostOnce, "t"},
      {ConversationType::Group, MessageFlag::Save, "pgMsgP", VmspQos::QosAtLastOnce, "t"},
      {ConversationType::Group, MessageFlag::Status, "pgMsgS", VmspQos::QosAtMostOnce, "t"},
      {ConversationType::Chatroom, MessageFlag::None, "chatMsg", VmspQos::QosAtLastOnce, "t"},
      {ConversationType::Chatroom, MessageFlag::Status, "chatMsgS", VmspQos::QosAtMostOnce, "t"},
      {ConversationType::UltraGroup, MessageFlag::Status, "ugMsg", VmspQos::QosAtLastOnce, "t"},
      {ConversationType::PublicService, MessageFlag::Status, "pmpMsgN", VmspQos::QosAtLastOnce,
       "t"},
      {ConversationType::System, MessageFlag::Count, "pbMsgP", VmspQos::QosAtLastOnce, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    const VmspPublish p = build(outgoing(c.conv, "t", content_of(type("VL:X", c.flag))));
    EXPECT_EQ(p.topic, c.topic);
    EXPECT_EQ(p.header.qos, c.qos);
    EXPECT_EQ(p.header.vmsp_type, VmspType::Publish);
    EXPECT_EQ(p.target_id, c.target);
    // The builder was made from default timeouts, so a default object gives the expected value.
    EXPECT_EQ(p.timeout, Timeouts{}.request);
    EXPECT_EQ(p.cancel_id, 0u);
  }
}

TEST(PostMessagePackage, WireFormOfStatusMentionSystemAndCommands) {
  // A Status content contributes 0 to the flag word: only the mention's 4.
  const auto status = build(outgoing(ConversationType::Private, "bob",
                                     content_of(type("VL:Status", MessageFlag::Status), true)));
  // decode_raw prints what is on the wire, so "9: 0" and the empty field 13 are really sent, not
  // defaults filled in by a parser. 4242 is the client uid that outgoing() sets.
  EXPECT_EQ(decode_raw(status.request->get_pb_data()),
            "1: 4\n2: \"VL:Status\"\n3: \"{}\"\n9: 0\n10: 4242\n13: \"\"\n");

  // A System conversation's target travels in system_id, not in the package.
  const auto system = build(outgoing(ConversationType::System, "sys-1", content_of(text_type())));
  EXPECT_EQ(system.target_id, "");
  // The flag word is 3, from the text type alone. Apart from field 16, the fields present are the
  // same as in the status message.
  EXPECT_EQ(decode_raw(system.request->get_pb_data()),
            "1: 3\n2: \"VL:TxtMsg\"\n3: \"{}\"\n9: 0\n10: 4242\n13: \"\"\n16: \"sys-1\"\n");

  // A command type with flag None sends 8, except for three names that send 0. The match is on the
  // whole name: "VL:RcCmdX" gets 8, and so does "VL:RRReqMsg". The last row shows that a type
  // without the command mark gets 0 in any case.
  const struct {
    const char* name;
    bool command;
    const char* flag_line;
  } commands[] = {
      {"VL:RcCmd", true, "1: 0\n"},  {"VL:MsgExMsg", true, "1: 0\n"},
      {"VL:SRSMsg", true, "1: 0\n"}, {"VL:RRReqMsg", true, "1: 8\n"},
      {"VL:RcCmdX", true, "1: 8\n"}, {"VL:RcCmd", false, "1: 0\n"},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    const auto p = build(outgoing(ConversationType::Private, "bob",
                                  content_of(type(c.name, MessageFlag::None, c.command))));
    EXPECT_TRUE(decode_raw(p.request->get_pb_data()).starts_with(c.flag_line));
  }
  // The message's own object name decides, as it is the name sent.
  MessageBox own = outgoing(ConversationType::Private, "bob",
                            content_of(type("VL:Other", MessageFlag::None, true)));
  // The content's type is a command named "VL:Other", which would give 8. The 0 expected below
  // therefore shows that the lookup uses the message's own name.
  own.object_name = "VL:SRSMsg";
  EXPECT_TRUE(decode_raw(build(own).request->get_pb_data()).starts_with("1: 0\n2: \"VL:SRSMsg\""));
}

TEST(PostMessagePackage, OptionsPushConfigExpansionAndDeleteMark) {
  // Makes a fresh message for each case, so that fields changed in one do not leak into the next.
  const auto text = [] {
    return outgoing(ConversationType::Private, "bob", content_of(text_type()));
  };

  // Without options: no directed users, no bit 16, voip bit 0 clear.
  auto plain = body_of(build(text()));
  EXPECT_EQ(plain.specified_users_size(), 0);
  EXPECT_EQ(plain.msg_flag(), 3);
  EXPECT_EQ(plain.voip_push(), 0);
  EXPECT_FALSE(plain.has_push_config());
  EXPECT_FALSE(plain.has_push_content());
  EXPECT_FALSE(plain.has_ext_msg());
  EXPECT_FALSE(plain.has_send_time());

  // Options with an empty list still carry their two bits.
  SendMessageOption option;
  option.voip_flag = true;
  option.option_flag = true;
  auto with_option = body_of(build(text(), option));
  EXPECT_EQ(with_option.specified_users_size(), 0);
  // 3 | 16 is 19. The other option does not touch this word: it moves voip_push from 0 to 1.
  EXPECT_EQ(with_option.msg_flag(), 3 | 16);
  EXPECT_EQ(with_option.voip_push(), 1);
  option.user_id_vec = {"u1", "u2"};
  auto directed = body_of(build(text(), option));
  ASSERT_EQ(directed.specified_users_size(), 2);
  EXPECT_EQ(directed.specified_users(1), "u2");

  // Expansion entries are sent only when the message supports expansion.
  MessageBox expanded = text();
  // The entry is set while support is still off, so the first build shows it being dropped: no
  // ext_msg, and the flag word stays 3.
  expanded.ext_content = {{"k", "v"}};
  auto not_supported = body_of(build(expanded));
  EXPECT_FALSE(not_supported.has_ext_msg());
  EXPECT_EQ(not_supported.msg_flag(), 3);
  expanded.is_ext_supported = true;
  expanded.is_notification_disabled = true;
  auto supported = body_of(build(expanded));
  // 3 | 32 | 64 is 99. Expansion support and the disabled notification are switched on together,
  // so this check alone does not tell which bit belongs to which.
  EXPECT_EQ(supported.msg_flag(), 3 | 32 | 64);
  // Only the start is compared, because the value after "ts" is not one the test sets.
  EXPECT_TRUE(supported.ext_msg().starts_with(R"({"k":{"ts":)"));

  // A push configuration without template, Android part or platform parts:
  // an empty platform text, nothing else.
  MessageBox pushed = text();
  pushed.push_config.emplace();
  pushed.push_config->disable_push_title = true;
  pushed.push_config->force_show_detail_content = true;
  pushed.push_config->push_content.set("pc");
  auto bare_push = body_of(build(pushed));
  // 12 is 4 | 8, one bit for each of the two switches set above. Bit 0 stays clear because no send
  // option asks for it.
  EXPECT_EQ(bare_push.voip_push(), 12);
  EXPECT_EQ(bare_push.push_content(), "pc");
  EXPECT_FALSE(bare_push.has_push_data());
  EXPECT_TRUE(bare_push.push_config().has_platform_config());
  EXPECT_EQ(bare_push.push_config().platform_config(), "");
  EXPECT_FALSE(bare_push.push_config().has_push_id());
  EXPECT_FALSE(bare_push.push_config().has_template_id());
  EXPECT_FALSE(bare_push.push_config().has_push_title());
  // A template id the caller set is sent, even an empty one.
  MessageBox empty_template = pushed;
  empty_template.push_config->template_id.set("");
  auto empty_template_push = body_of(build(empty_template));
  EXPECT_TRUE(empty_template_push.push_config().has_template_id());
  EXPECT_EQ(empty_template_push.push_config().template_id(), "");
  pushed.push_config->template_id.set("tpl");
  pushed.push_config->android_config.set(AndroidConfig{.notification_id = "n1"});
  auto full_push = body_of(build(pushed));
  // The push id comes from the Android part's notification id; without that part the field was
  // absent above.
  EXPECT_EQ(full_push.push_config().push_id(), "n1");
  EXPECT_EQ(full_push.push_config().template_id(), "tpl");

  // A delete-marked content names the message it replaces, when it has one.
  MessageBox marked =
      outgoing(ConversationType::Private, "bob",
               content_of(MessageType{"VL:Del", MessageFlag::Save, false, false, true}));
  // With no message uid the delete mark alone adds nothing. Once the uid is set, the uid and the
  // sent time 77 both go out, whereas the plain text message above carried no send time.
  EXPECT_FALSE(body_of(build(marked)).has_msg_uid());
  marked.message_uid = "UID-9";
  marked.sent_time = 77;
  auto replaces = body_of(build(marked));
  EXPECT_EQ(replaces.msg_uid(), "UID-9");
  EXPECT_EQ(replaces.send_time(), 77);
}

// The fixture base connects the user in its constructor, so each test starts with its own
// connected engine and encrypted database.
class PostMessageOverLink : public ::testing::Test, public MessageRequestFixture {
 protected:
  // A stored text message to bob, and its local id.
  std::pair<MessageBox, std::int64_t> stored_text(ConversationType conv = ConversationType::Private,
                                                  std::string target = "bob") {
    // The sent time lies well before the acknowledgement times used below, so a row that was not
    // updated shows. The uid must be fresh, or the store would take a second message to bob for
    // the first one.
    MessageBox m = outgoing(conv, std::move(target), content_of(text_type()));
    m.sent_time = 1'600'000'000'000;
    m.message_cuid = next_cuid();
    const std::int64_t id = store(m);
    // store() works on a copy, so the id is written back by hand; otherwise the message sent would
    // not name its row.
    m.message_id = id;
    return {m, id};
  }

  // Goes through the engine's own builder and login, unlike build() above, so the acknowledgement
  // can reach the database.
  VmspPublish post(MessageBox message) {
    return fx.engine->request_builder.build_post_message(std::move(message), "{}", std::nullopt,
                                                         fx.login(), outcomes.callback());
  }

  // Counts over the whole test: wait(2) means the second outcome since the test began, not the
  // second of one send.
  SendOutcomes outcomes;
};

// In seconds, while messages hold milliseconds: 1'700'000'100 becomes 1'700'000'100'000 before the
// millis are added.
constexpr std::uint32_t kAckSeconds = 1'700'000'100;

TEST_F(PostMessageOverLink, AcknowledgementMakesTheStoredMessageSent) {
  fx.server.on_publish("ppMsgP", Answer{.seconds = kAckSeconds, .millis = 250, .msg_uid = "UID-1"});
  auto [message, id] = stored_text();
  // store() returns 0 when the insert fails, so going on would test a message without a row.
  ASSERT_GT(id, 0);

  send(post(message));
  const auto frame = fx.server.expect(frame_type::kPublish, kWait);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->topic, "ppMsgP");
  EXPECT_EQ(frame->qos, 1);
  EXPECT_EQ(frame->target_id, "bob");
  // Wait for the outcome before reading the row: the send completes on the engine's side, and an
  // earlier read could still find the old state.
  const auto got = outcomes.wait(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, EngineError::Success);
  // Widened to 64 bits before multiplying, since the product does not fit 32 bits. The result is
  // 1'700'000'100'250.
  const std::int64_t acked = std::int64_t{kAckSeconds} * 1000 + 250;
  EXPECT_EQ(got->message.sent_status, SentStatus::SENT);
  EXPECT_EQ(got->message.sent_time, acked);
  EXPECT_EQ(got->message.message_uid, "UID-1");
  const auto row = stored(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sent_status, SentStatus::SENT);
  EXPECT_EQ(row->sent_time, acked);
  EXPECT_EQ(row->message_uid, "UID-1");
  // The offline pull of this connection has not finished: the pull
  // bookkeeping stays.
  EXPECT_EQ(pull_send_time(), 0);
  EXPECT_TRUE(fx.logs->wait_for("P-sending_message-S",
                                "PostMessageRequest::deal_with_response, code: Success, msg_uid: "
                                "UID-1"));
  EXPECT_TRUE(fx.logs->wait_for("P-sending_message-S", "send done"));
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(PostMessageOverLink, PullSendTimeMovesOnlyForwardAfterThePullAndNeverInUltraGroups) {
  // Set by hand to stand for a finished offline pull. Without it the pull time would stay 0, as in
  // the test before.
  fx.pull().offline_finished = true;
  // Shared with the handler and atomic, because the test changes the value between sends while the
  // server may answer from another thread.
  auto seconds = std::make_shared<std::atomic<std::uint32_t>>(kAckSeconds);
  fx.server.on_publish("ppMsgP", [seconds](const ReceivedFrame&) {
    return Answer{.seconds = seconds->load(), .millis = 5};
  });
  // 100 seconds newer than the first acknowledgement, so if UltraGroups were counted the pull time
  // would visibly move.
  fx.server.on_publish("ugMsg", Answer{.seconds = kAckSeconds + 100});

  send(post(stored_text().first));
  ASSERT_TRUE(outcomes.wait(1));
  const std::int64_t first = std::int64_t{kAckSeconds} * 1000 + 5;
  EXPECT_EQ(pull_send_time(), first);
  EXPECT_TRUE(fx.logs->wait_for("P-update_pull_message-S", std::to_string(first)));

  // An older acknowledgement leaves it.
  *seconds = kAckSeconds - 10;
  send(post(stored_text().first));
  ASSERT_TRUE(outcomes.wait(2));
  EXPECT_EQ(pull_send_time(), first);

  // An UltraGroup acknowledgement, newer, does not move it either.
  auto [ultra, ultra_id] = stored_text(ConversationType::UltraGroup, "ug-1");
  send(post(ultra));
  const auto got = outcomes.wait(3);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, EngineError::Success);
  // The row is still marked sent, so the UltraGroup acknowledgement was processed and only the
  // pull time was left alone.
  EXPECT_EQ(stored(ultra_id)->sent_status, SentStatus::SENT);
  EXPECT_EQ(pull_send_time(), first);
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(PostMessageOverLink, ReplacedWordsCountAsSuccessAndARefusalFailsTheMessage) {
  // One handler serves both sends and picks the status by target: 21502 for bob, 22406 for anyone
  // else, here carol.
  fx.server.on_publish("ppMsgP", [](const ReceivedFrame& frame) {
    return frame.target_id == "bob" ? Answer{.status = 21502, .msg_uid = "UID-R"}
                                    : Answer{.status = 22406, .msg_uid = ""};
  });
  auto [replaced, replaced_id] = stored_text();
  send(post(replaced));
  const auto ok = outcomes.wait(1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, EngineError::Success);
  EXPECT_EQ(ok->message.sent_status, SentStatus::SENT);
  // The uid from an answer with a non-zero status must still reach the row.
  EXPECT_EQ(stored(replaced_id)->message_uid, "UID-R");

  auto [refused, refused_id] = stored_text(ConversationType::Private, "carol");
  send(post(refused));
  const auto failed = outcomes.wait(2);
  ASSERT_TRUE(failed);
  // The refusal is reported with the message as it went out: the send's
  // completion writes the failed mark and tells what its row then holds.
  EXPECT_EQ(failed->status, EngineError::NotInGroup);
  EXPECT_EQ(failed->message.sent_status, SentStatus::SENDING);
  EXPECT_EQ(failed->message.message_uid, "");
  const auto row = stored(refused_id);
  ASSERT_TRUE(row);
  // The continuation here only records what it gets, so nothing writes a failed mark and the row
  // keeps the state it was stored with.
  EXPECT_EQ(row->sent_status, SentStatus::SENDING);
  EXPECT_EQ(row->message_uid, "");
  EXPECT_TRUE(fx.logs->wait_for("P-sending_message-S", "send fail"));
  EXPECT_TRUE(fx.server.no_errors());
}

TEST_F(PostMessageOverLink, StatusMessagesReportSuccessAndAreNeverStored) {
  // A typing status: QoS 0, no acknowledgement, success right after the write.
  TypingStatusMessage typing;
  typing.object_name = "VL:TxtMsg";
  MessageBox status =
      outgoing(ConversationType::Private, "bob", std::move(typing).into_message_content());
  // No answer is registered for this publish, and none is needed: at QoS 0 the outcome does not
  // wait for the server.
  send(post(status));
  const auto frame = fx.server.expect(frame_type::kPublish, kWait);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->topic, "ppMsgS");
  EXPECT_EQ(frame->qos, 0);
  const auto got = outcomes.wait(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, EngineError::Success);
  // With no acknowledgement to apply, the message comes back as it went out, and id 0 shows that
  // it never got a row.
  EXPECT_EQ(got->message.sent_status, SentStatus::SENDING);
  EXPECT_EQ(got->message.message_id, 0);

  // In an UltraGroup the status goes with QoS 1; a refusal is still a success.
  fx.server.on_publish("ugMsg", Answer{.status = 22406});
  MessageBox ultra = outgoing(ConversationType::UltraGroup, "ug-1",
                              content_of(type("VL:Status", MessageFlag::Status)));
  send(post(ultra));
  const auto refused = outcomes.wait(2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, EngineError::Success);
  EXPECT_EQ(refused->message.sent_status, SentStatus::SENDING);
  // One outcome for each of the two sends so far; a repeated continuation would raise the count.
  EXPECT_EQ(outcomes.count(), 2u);
  EXPECT_TRUE(fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
