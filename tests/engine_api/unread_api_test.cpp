// Unread counts, their clearing, the unread mentions and first unread
// message, and the read-status sync, through the engine handle.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_content.h"
#include "tests/request/message_peer_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/engine_fixture.h"

namespace vlim::test {
namespace {

using Count = Result<std::int64_t>;
using Done = Result<void>;
using ConversationIds = std::vector<ConversationIdentifier>;
constexpr auto kPrivate = ConversationType::Private;

ConversationIdentifier id_of(std::string target) {
  return ConversationIdentifier::new_(kPrivate, std::move(target), "");
}

class UnreadApi : public EngineFixture {
 protected:
  // A received text of `from`, stored as the receiving path stores it: one
  // more unread in its conversation.
  void receive(const std::string& from, const std::string& uid, std::int64_t sent_time) {
    TextMessage text;
    text.content = uid;
    MessageBox m =
        MessageBox::new_(kPrivate, from, "", into_message_content(std::move(text), text_type()));
    m.direction = MessageDirection::Receive;
    m.sender_id = from;
    m.sent_time = sent_time;
    m.message_uid = uid;
    m.is_mark_unread_count = true;
    ASSERT_TRUE(run(context()->db_agent().for_host_call().insert_local_message(std::move(m))));
  }

  // The result and the role of the thread the callback ran on.
  template <class T, class Start>
  std::pair<T, ThreadRole> answer(Start start) {
    auto got = std::make_shared<CallRecorder<T>>();
    start([got](T value) { got->callback()(std::move(value)); });
    auto first = got->first();
    if (!first) return {T(std::unexpected(EngineError::EngineDropped)), ThreadRole::None};
    return {std::move(first->value), first->role};
  }

  Count total(ConversationIds ids) {
    auto [result, role] = answer<Count>(
        [&](auto done) { engine().get_total_unread_count(std::move(ids), std::move(done)); });
    EXPECT_EQ(role, ThreadRole::JobThread);
    return result;
  }
  Count by_types(std::vector<ConversationType> types, bool with_muted) {
    return answer<Count>([&](auto done) {
             engine().get_unread_count_by_conversation_types(std::move(types), with_muted,
                                                             std::move(done));
           })
        .first;
  }
  Result<std::int32_t> one(const std::string& target) {
    return answer<Result<std::int32_t>>(
               [&](auto done) { engine().get_unread_count(kPrivate, target, "", std::move(done)); })
        .first;
  }
  Done clear(const std::string& target) {
    return answer<Done>([&](auto done) {
             engine().clear_messages_unread_status(kPrivate, target, "", std::move(done));
           })
        .first;
  }
  Done clear_up_to(const std::string& target, std::int64_t time) {
    return answer<Done>([&](auto done) {
             engine().clear_messages_unread_status_by_send_time(kPrivate, target, "", time,
                                                                std::move(done));
           })
        .first;
  }
  Result<std::vector<MessageBox>> mentions(std::uint32_t limit) {
    return answer<Result<std::vector<MessageBox>>>([&](auto done) {
             engine().get_unread_mentioned_messages(kPrivate, "bob", "", limit, true,
                                                    std::move(done));
           })
        .first;
  }
  Result<std::optional<MessageBox>> first_unread(const std::string& target) {
    return answer<Result<std::optional<MessageBox>>>([&](auto done) {
             engine().get_first_unread_message(kPrivate, target, "", std::move(done));
           })
        .first;
  }
  std::pair<Done, ThreadRole> sync(ConversationType type, std::int64_t time) {
    return answer<Done>([&](auto done) {
      engine().sync_conversation_read_status(type, "team", "", time, std::move(done));
    });
  }
};

// Every local call needs the user's database.
TEST_F(UnreadApi, BeforeTheFirstConnectEveryLocalCallFails) {
  const EngineError closed = EngineError::DatabaseNotOpened;
  EXPECT_EQ(total({}).error(), closed);
  EXPECT_EQ(by_types({kPrivate}, true).error(), closed);
  EXPECT_EQ(one("bob").error(), closed);
  EXPECT_EQ(clear("bob").error(), closed);
  EXPECT_EQ(clear_up_to("bob", 5).error(), closed);
  EXPECT_EQ(mentions(10).error(), closed);
  EXPECT_EQ(first_unread("bob").error(), closed);
  EXPECT_EQ(contents("P-get_total_unread_count-T"),
            std::vector<std::string>{R"({"conv_count":0})"});
  EXPECT_EQ(contents("P-get_total_unread_count-R"),
            std::vector<std::string>{R"({"result":"DatabaseNotOpened"})"});
}

TEST_F(UnreadApi, CountsAndClears) {
  connect_user();
  EXPECT_EQ(total({}), Count(0));
  receive("bob", "b1", 1'000);
  receive("bob", "b2", 2'000);
  receive("carol", "c1", 1'500);
  const auto muted = run(context()->db_agent().for_host_call().mute_conversations(
      {id_of("carol")}, PushNotificationMuteLevel::from_i32(1).value()));
  ASSERT_TRUE(muted);

  EXPECT_EQ(total({}), Count(3));
  EXPECT_EQ(total({id_of("bob"), id_of("bob")}), Count(2));
  EXPECT_EQ(total({id_of("nobody")}), Count(0));
  EXPECT_EQ(total(ConversationIds(301, id_of("bob"))), Count(2));
  EXPECT_EQ(total({ConversationIdentifier::new_(ConversationType::not_supported_yet(9), "x", "")})
                .error(),
            EngineError::InvalidArgumentConversationType);
  EXPECT_EQ(contents("P-get_total_unread_count-R").front(), R"({"result":"0"})");

  auto& dev = DevLogRecorder::install();
  dev.take();
  EXPECT_EQ(by_types({}, true).error(), EngineError::InvalidArgumentConversationTypeVec);
  EXPECT_EQ(by_types({kPrivate, ConversationType::not_supported_yet(77)}, true).error(),
            EngineError::InvalidArgumentConversationTypeVec);
  std::vector<std::string> lines;
  for (const auto& r : dev.take()) {
    if (r.text.rfind("invalid", 0) == 0) lines.push_back(r.text);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"invalid 'conv_type_vec' length: 0",
                                      "invalid '&conv_type_vec': contains NotSupportedYet"}));
  EXPECT_EQ(by_types({kPrivate}, false), Count(2));
  EXPECT_EQ(by_types({kPrivate}, true), Count(3));
  EXPECT_EQ(one("bob"), Result<std::int32_t>(2));

  EXPECT_EQ(clear_up_to("bob", 0).error(), EngineError::InvalidArgumentTimestamp);
  EXPECT_TRUE(clear_up_to("bob", 1'500).has_value());
  EXPECT_EQ(one("bob"), Result<std::int32_t>(1));
  EXPECT_TRUE(clear_up_to("bob", 99'999).has_value());
  EXPECT_EQ(one("bob"), Result<std::int32_t>(0));
  EXPECT_TRUE(clear("carol").has_value());
  EXPECT_TRUE(clear("nobody").has_value());
  EXPECT_EQ(contents("P-clear_messages_unread_status-R").back(), R"({"result":""})");
  EXPECT_EQ(total({}), Count(0));
}

TEST_F(UnreadApi, MentionsAndFirstUnread) {
  connect_user();
  auto& dev = DevLogRecorder::install();
  dev.take();
  EXPECT_EQ(mentions(0).error(), EngineError::InvalidArgumentLimit);
  EXPECT_EQ(mentions(101).error(), EngineError::InvalidArgumentLimit);
  bool said = false;
  for (const auto& r : dev.take()) said |= r.text == "invalid 'limit': 101";
  EXPECT_TRUE(said);
  const auto none = mentions(100);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(contents("P-get_unread_mentioned_messages-R").back(), R"({"count":""})");

  receive("bob", "b1", 1'000);
  receive("bob", "b2", 2'000);
  // Never read: the read time is 0, so its oldest received message is the
  // first unread one; a conversation without a row has none.
  const auto first = first_unread("bob");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->message_uid, "b1");
  EXPECT_EQ(contents("P-get_first_unread_message-R").back(), R"({"result":"count 1"})");
  const auto none_stored = first_unread("nobody");
  ASSERT_TRUE(none_stored.has_value());
  EXPECT_FALSE(none_stored->has_value());
  EXPECT_EQ(contents("P-get_first_unread_message-R").back(), R"({"result":"count 0"})");
}

// The sync goes to the server only; in a group only to the user's own
// devices. Nothing is stored and no count changes.
TEST_F(UnreadApi, ReadStatusSync) {
  const auto [offline, offline_role] = sync(ConversationType::Group, 5);
  EXPECT_EQ(offline.error(), EngineError::ConnectionClosed);
  EXPECT_EQ(contents("P-sync_read_status-R"),
            std::vector<std::string>{R"({"result":"ConnectionClosed"})"});

  connect_user();
  receive("team", "t1", 1'000);
  const auto [group, role] = sync(ConversationType::Group, 0);
  EXPECT_TRUE(group.has_value()) << group.error().name();
  EXPECT_EQ(role, ThreadRole::CallbackPool);
  EXPECT_TRUE(sync(kPrivate, -7).first.has_value());

  std::vector<pb::PbPostMessageRequest> posts;
  for (const auto& f : vmsp.frames()) {
    if (f.type != frame_type::kPublish) continue;
    pb::PbPostMessageRequest post;
    ASSERT_TRUE(post.ParseFromArray(f.body.data(), static_cast<int>(f.body.size())));
    if (post.object_name() == "VL:SRSMsg") posts.push_back(post);
  }
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(posts[0].specified_users().begin(),
                                     posts[0].specified_users().end()),
            std::vector<std::string>{kFixtureUser});
  EXPECT_NE(posts[0].msg_content().find(R"("lastMessageSendTime":0)"), std::string::npos);
  EXPECT_TRUE(posts[1].specified_users().empty());
  EXPECT_NE(posts[1].msg_content().find(R"("lastMessageSendTime":-7)"), std::string::npos);
  EXPECT_EQ(total({id_of("team")}), Count(1));
}

}  // namespace
}  // namespace vlim::test
