// The remote conversation list: the packages of the three post-connect
// pulls, the user-settings pull every answer starts, and the records of an
// answer in the conversation and message tables, against the strict test
// server with real user files.
#include <gtest/gtest.h>

#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "tests/request/setting_request_util.h"
#include "tests/wire/wire_bytes.h"

namespace vlim::test {
namespace {

TEST(SettingRequestBuilders, PackagesAndBodies) {
  Timeouts timeouts;
  timeouts.request = Millis{4'321};
  const RequestBuilder builder(timeouts);
  struct Case {
    const char* name;
    VmspQuery query;
    const char* topic;
    const char* body;
  };
  Case cases[] = {
      {"remote list", builder.build_pull_remote_conversation(1, 0, 0, 0), "qrySessions",
       "1: 1\n2: 1000\n3: 0\n4: 0\n5: 0\n"},
      {"remote list, second type", builder.build_pull_remote_conversation(0, 3, 8, 1),
       "qrySessions", "1: 3\n2: 1000\n3: 8\n4: 1\n5: 0\n"},
      {"settings", builder.build_pull_user_settings(9, true), "pullUS", "1: 9\n2: 0\n"},
      {"public services", builder.build_pull_public_service(LatestPublicService{"abc", 42}),
       "pullMp", "1: 42\n2: \"900150983cd24fb0d6963f7d28e17f72\"\n"},
      {"no public service stored", builder.build_pull_public_service(std::nullopt), "pullMp",
       "1: 0\n2: \"\"\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.query.topic, c.topic);
    EXPECT_EQ(c.query.target_id, "");
    EXPECT_EQ(c.query.header.qos, VmspQos::QosAtLastOnce);
    EXPECT_EQ(c.query.timeout, Millis{4'321});
    EXPECT_EQ(c.query.cancel_id, 0u);
    ASSERT_TRUE(c.query.request);
    EXPECT_EQ(c.query.request->get_method(), c.topic);
    EXPECT_EQ(decode_raw(c.query.request->get_pb_data()), c.body);
  }
}

pb::PbMessage wire_message(const std::string& sender, const std::string& uid,
                           std::int64_t send_time, const std::string& text,
                           std::int32_t conv_type = 1, const std::string& object = "VL:TxtMsg") {
  pb::PbMessage m;
  m.set_sender_id(sender);
  m.set_conversation_type(conv_type);
  m.set_object_name(object);
  m.set_content(R"({"content":")" + text + R"("})");
  m.set_send_time(send_time);
  m.set_attr_status(0);
  m.set_msg_uid(uid);
  return m;
}

void add_record(pb::PbPullRemoteConversationsResponse& answer, const ConversationIdentifier& id,
                std::optional<pb::PbMessage> message = std::nullopt) {
  auto* record = answer.add_conv_vec();
  record->set_conv_type(id.conv_type.to_i32());
  record->set_target_id(id.target_id);
  if (!id.channel_id.empty()) record->set_channel_id(id.channel_id);
  if (message) *record->mutable_message() = std::move(*message);
}

class RemoteConversations : public ::testing::Test {
 protected:
  // Stores `wire` as the offline pull stores a received message; its id.
  std::int64_t store_received(const pb::PbMessage& wire) {
    auto message = peer.run(MessageBox::from_pb(peer.fx.engine, wire, 1, false));
    auto conversation = Conversation::from_pb(wire, message.content.msg_type());
    conversation.last_time = message.sent_time;
    std::vector<std::pair<MessageBox, Conversation>> pairs;
    pairs.emplace_back(std::move(message), std::move(conversation));
    auto ids = peer.run(
        peer.fx.engine->db_agent().for_host_call().insert_messages_and_conversations(pairs, false));
    EXPECT_TRUE(ids && ids->size() == 1);
    return ids && !ids->empty() ? ids->front() : 0;
  }
  // Pulls the conversation list, answered with `answer` (the settings pull
  // it starts refused), and waits until the record of `last`, the answer's
  // last one, is applied.
  void pull_list(const pb::PbPullRemoteConversationsResponse& answer,
                 const ConversationIdentifier& last) {
    peer.fx.server.on_query("qrySessions", Answer{.body = body_of(answer)});
    peer.fx.server.on_query("pullUS", Answer{.status = 20607});
    peer.send(peer.builder().build_pull_remote_conversation(1, 0, 0, 0));
    ASSERT_TRUE(eventually([&] { return peer.conversation(last).has_value(); }));
  }
  std::string stored_content(const std::string& uid) {
    auto message = peer.message_by_uid(uid);
    return message ? message->content.content().encode().value_or("") : "";
  }

  SyncPeer peer;
};

const ConversationIdentifier kStored{ConversationType::Private, "bob", ""};
const ConversationIdentifier kUnknown{ConversationType::Private, "carol", ""};
const ConversationIdentifier kKnown{ConversationType::Group, "g", "c"};
const ConversationIdentifier kCommand{ConversationType::Private, "dave", ""};
const ConversationIdentifier kService{ConversationType::PublicService, "svc", ""};
const ConversationIdentifier kNew{ConversationType::Private, "erin", ""};

TEST_F(RemoteConversations, EveryAnswerStartsOneSettingsPullAndErrorsChangeNothing) {
  ASSERT_TRUE(peer.run(peer.fx.engine->user_store().set_user_setting_sync_time(77)));
  pb::PbPullRemoteConversationsResponse named;
  add_record(named, kUnknown);
  pb::PbUserSettingResponse settings;
  settings.set_version(77);
  peer.fx.server.on_query("pullUS", Answer{.body = body_of(settings)});
  peer.fx.server.on_query("qrySessions", [named](const ReceivedFrame& frame) {
    switch (read_body<pb::PbPullRemoteConversationsRequest>(frame).version()) {
      case 1: return Answer{.status = 20607, .body = body_of(named)};
      case 2: return Answer{.body = {0x0a, 0x05}};  // does not decode
      default: return Answer{};                     // an empty list
    }
  });
  for (const std::int64_t version : {1, 2, 3}) {
    peer.send(peer.builder().build_pull_remote_conversation(1, 0, version, 1));
    ASSERT_TRUE(peer.wait_frames("pullUS", static_cast<std::size_t>(version)));
  }
  // Settled by the link without the server: a time-out, and no body.
  peer.answer(peer.builder().build_pull_remote_conversation(1, 0, 0, 0),
              EngineError::SocketRecvTimeout, std::nullopt);
  peer.answer(peer.builder().build_pull_remote_conversation(1, 0, 0, 0), EngineError::Success,
              std::nullopt);
  ASSERT_TRUE(peer.wait_frames("pullUS", 5));

  // Everything handed over before the marker reached the server first.
  peer.fx.server.on_query("pullSeAtts", answer_with(5));
  peer.send(peer.builder().build_pull_conversation_status(0));
  ASSERT_TRUE(peer.wait_sync_time(5));
  const auto pulls = peer.frames("pullUS");
  ASSERT_EQ(pulls.size(), 5u);
  for (const auto& pull : pulls) EXPECT_EQ(decode_raw(pull.body), "1: 77\n2: 0\n");
  EXPECT_FALSE(peer.conversation(kUnknown));
  EXPECT_TRUE(peer.fx.server.no_errors());
}

TEST_F(RemoteConversations, RecordsBringTheConversationListUpToDate) {
  const std::int64_t stored_id = store_received(wire_message("bob", "m1", 1'000, "old"));
  ASSERT_GT(stored_id, 0);
  peer.add_conversation(kKnown);
  const auto known_before = peer.conversation(kKnown);
  ASSERT_TRUE(known_before);

  pb::PbPullRemoteConversationsResponse answer;
  add_record(answer, kStored, wire_message("bob", "m1", 1'000, "new"));
  add_record(answer, kUnknown);
  add_record(answer, kKnown);
  add_record(answer, kCommand, wire_message("dave", "c1", 2'000, "x", 1, "VL:RcCmd"));
  // The accounts have not been pulled: no public-service message is stored.
  add_record(answer, kService, wire_message("svc", "s1", 2'500, "hi", 8));
  add_record(answer, kNew, wire_message("erin", "m5", 3'000, "hello"));
  // One page whatever the server says.
  answer.set_is_end(0);
  peer.fx.server.on_query("qrySessions", Answer{.body = body_of(answer)});
  peer.fx.server.on_query("pullUS", Answer{.status = 20607});

  // The answer's server time, in whole seconds, puts the engine's time
  // within that second (the system clock is past it: at its last
  // millisecond), which then runs on with the engine's clock. The bound
  // after is that second's end plus what the clock ran since the send (the
  // engine's time itself cannot be read for it: the settings pull's answer
  // gives the same second again).
  const std::int64_t before = std::int64_t{Answer{}.seconds} * 1000;
  const WallClock& clock = peer.fx.engine->env().clock();
  const std::int64_t sent_at = clock.now_ms();
  peer.send(peer.builder().build_pull_remote_conversation(1, 0, 0, 0));
  // Records are applied in answer order: the last one ends the answer.
  ASSERT_TRUE(eventually([&] { return peer.conversation(kNew).has_value(); }));
  const std::int64_t after = before + 999 + (clock.now_ms() - sent_at);

  // Already stored: the row rewritten in place, no second message.
  EXPECT_EQ(peer.message_count(kStored), 1u);
  EXPECT_NE(stored_content("m1").find("new"), std::string::npos);
  const auto stored = peer.conversation(kStored);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->latest_msg_id, stored_id);
  EXPECT_EQ(stored->last_time, 1'000);

  // Unknown, without a message: created with latest message -1 and time 0,
  // which the database stores as the current time.
  const auto unknown = peer.conversation(kUnknown);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->latest_msg_id, -1);
  EXPECT_GE(unknown->last_time, before);
  EXPECT_LE(unknown->last_time, after);

  EXPECT_EQ(peer.conversation(kKnown), known_before);

  for (const auto& [id, time] : {std::pair{kCommand, 2'000}, std::pair{kService, 2'500}}) {
    SCOPED_TRACE(id.target_id);
    EXPECT_EQ(peer.message_count(id), 0u);
    const auto row = peer.conversation(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->latest_msg_id, 0);
    EXPECT_EQ(row->last_time, time);
  }

  const auto fresh = peer.message_by_uid("m5");
  ASSERT_TRUE(fresh);
  const auto created = peer.conversation(kNew);
  EXPECT_EQ(created->latest_msg_id, fresh->message_id);
  EXPECT_EQ(created->last_time, 3'000);
  EXPECT_EQ(created->unread_count, 1);
  EXPECT_EQ(peer.frames("pullUS").size(), 1u);
  EXPECT_EQ(peer.frames("qrySessions").size(), 1u);
  EXPECT_TRUE(peer.fx.server.no_errors());
}

// A record's latest message moves the unread count as its row does: one
// stored and counted already counts once, one the user has read stays read
// and uncounted, a new one counts.
TEST_F(RemoteConversations, ALatestMessageCountsAsItsRowDoes) {
  ASSERT_GT(store_received(wire_message("bob", "m1", 1'000, "unread")), 0);
  const std::int64_t read_id = store_received(wire_message("erin", "m2", 1'000, "read"));
  ASSERT_TRUE(
      peer.run(peer.fx.engine->db_agent().for_host_call().set_message_read_status(read_id, 1)));
  const ConversationIdentifier kFresh{ConversationType::Private, "frank", ""};

  pb::PbPullRemoteConversationsResponse answer;
  add_record(answer, kStored, wire_message("bob", "m1", 1'000, "unread"));
  add_record(answer, kNew, wire_message("erin", "m2", 1'000, "read"));
  add_record(answer, kFresh, wire_message("frank", "m3", 2'000, "fresh"));
  pull_list(answer, kFresh);

  EXPECT_EQ(peer.conversation(kStored)->unread_count, 1);
  EXPECT_EQ(peer.conversation(kNew)->unread_count, 0);
  EXPECT_TRUE(peer.message_by_uid("m2")->received_status.is_read);
  EXPECT_EQ(peer.conversation(kFresh)->unread_count, 1);
  EXPECT_TRUE(peer.fx.server.no_errors());
}

TEST_F(RemoteConversations, AFailedRewriteFallsBackToTheRowOfTheUid) {
  const std::int64_t stored_id = store_received(wire_message("bob", "m1", 1'000, "old"));
  ASSERT_GT(stored_id, 0);
  // The row names another latest message, so only the fall-back moves it.
  ASSERT_TRUE(peer.run(peer.fx.engine->db_agent().for_host_call().set_conversation_time(
      kStored.conv_type, "bob", "", 999, 50, 0, 0, 0, "")));
  peer.exec_sql(
      "CREATE TRIGGER refuse_rewrite BEFORE UPDATE ON vlt_message BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END;");

  pb::PbPullRemoteConversationsResponse answer;
  add_record(answer, kStored, wire_message("bob", "m1", 1'000, "new"));
  add_record(answer, kNew, wire_message("erin", "m5", 3'000, "hello"));
  pull_list(answer, kNew);

  EXPECT_NE(stored_content("m1").find("old"), std::string::npos);
  const auto stored = peer.conversation(kStored);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->latest_msg_id, stored_id);
  EXPECT_EQ(stored->last_time, 1'000);
  EXPECT_TRUE(peer.fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
