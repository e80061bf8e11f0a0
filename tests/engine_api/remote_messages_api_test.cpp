// Recall and the history the server keeps, through the engine handle: the
// checks in their order, what reaches the server, and what the answers do
// to the store.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_content.h"
#include "engine/src/vmsp/message/message_push_config.h"
#include "tests/request/message_peer_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/engine_fixture.h"

namespace vlim::test {
namespace {

using namespace std::chrono_literals;
using Page = Result<std::vector<MessageBox>>;
using Done = Result<void>;

MessageBox sent_text(std::string uid, std::string target, std::int64_t sent_time) {
  TextMessage text;
  text.content = "hello " + uid;
  MessageBox m = MessageBox::new_(ConversationType::Private, std::move(target), "",
                                  into_message_content(std::move(text), text_type()));
  m.direction = MessageDirection::Send;
  m.sender_id = kFixtureUser;
  m.sent_time = sent_time;
  m.message_uid = std::move(uid);
  return m;
}

class RemoteMessagesApi : public EngineFixture {
 protected:
  // A server that keeps history, and chat-room history when asked.
  void serve(bool history, bool chatroom = false) {
    NaviAnswer answer;
    if (history) answer.history_msg = "true";
    if (chatroom) answer.chatroom_msg = "true";
    navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));
  }

  std::int64_t store(MessageBox message) {
    auto stored =
        run(context()->db_agent().for_host_call().insert_local_message(std::move(message)));
    EXPECT_TRUE(stored);
    return stored ? stored->message_id : 0;
  }
  std::optional<MessageBox> stored(std::int64_t id) {
    auto got = run(context()->db_agent().for_host_call().get_message_by_id(id));
    EXPECT_TRUE(got);
    return got.value_or(std::nullopt);
  }

  Result<RecallNotificationMessage> recall(MessageBox message) {
    return result_of<Result<RecallNotificationMessage>>(
        [&](auto done) { engine().recall_message(std::move(message), std::move(done)); });
  }
  Page pull(ConversationType type, std::string target, std::int64_t send_time, std::uint32_t count,
            HistoryOrder order = HistoryOrder::Descending, bool exclude_local = false) {
    return result_of<Page>([&](auto done) {
      engine().get_remote_history_messages(type, target, "", send_time, count, order, exclude_local,
                                           std::move(done));
    });
  }
  Done clean(ConversationType type, std::int64_t le_send_time) {
    return result_of<Done>([&](auto done) {
      engine().clean_remote_history_messages(type, "bob", "", le_send_time, std::move(done));
    });
  }
  Done remove(ConversationType type, std::vector<MessageBox> messages, bool delete_local) {
    return result_of<Done>([&](auto done) {
      engine().delete_remote_messages(type, "bob", "", std::move(messages), delete_local,
                                      std::move(done));
    });
  }

  std::vector<ReceivedFrame> sent(const std::string& topic) {
    std::vector<ReceivedFrame> out;
    for (auto& f : vmsp.frames()) {
      if ((f.type == frame_type::kQuery || f.type == frame_type::kPublish) && f.topic == topic) {
        out.push_back(std::move(f));
      }
    }
    return out;
  }
};

constexpr auto kPrivate = ConversationType::Private;

// Each call refuses in its order before anything is sent; the "-R" record
// names the error.
TEST_F(RemoteMessagesApi, ChecksComeInTheirOrder) {
  auto& dev = DevLogRecorder::install();
  dev.take();
  // Not connected.
  MessageBox unknown = sent_text("", "bob", 1);
  unknown.conv_type = ConversationType::not_supported_yet(77);
  EXPECT_EQ(recall(unknown).error(), EngineError::InvalidArgumentConversationType);
  EXPECT_EQ(recall(sent_text("", "bob", 1)).error(), EngineError::InvalidArgumentMessageUid);
  MessageBox long_target = sent_text("u1", std::string(65, 't'), 1);
  EXPECT_EQ(recall(long_target).error(), EngineError::InvalidArgumentTargetId);
  MessageBox long_channel = sent_text("u1", std::string(64, 't'), 1);
  long_channel.channel_id = std::string(21, 'c');
  EXPECT_EQ(recall(long_channel).error(), EngineError::InvalidArgumentChannelId);
  long_channel.channel_id = std::string(20, 'c');
  EXPECT_EQ(recall(long_channel).error(), EngineError::ConnectionClosed);
  EXPECT_EQ(contents("P-recall_message-R").back(), R"({"result":"ConnectionClosed"})");

  EXPECT_EQ(pull(kPrivate, "bob", 0, 0).error(), EngineError::InvalidArgumentCount);
  EXPECT_EQ(pull(kPrivate, "bob", -1, 10).error(), EngineError::InvalidArgumentTimestamp);
  bool said = false;
  for (const auto& r : dev.take()) said |= r.text == "invalid 'send_time': less than 0";
  EXPECT_TRUE(said);
  EXPECT_EQ(pull(kPrivate, "bob", 0, 10).error(), EngineError::ConnectionClosed);
  EXPECT_EQ(clean(kPrivate, -1).error(), EngineError::InvalidArgumentTimestamp);
  EXPECT_EQ(remove(ConversationType::Chatroom, {sent_text("u1", "bob", 1)}, false).error(),
            EngineError::InvalidArgumentConversationType);
  EXPECT_EQ(remove(kPrivate, {}, false).error(), EngineError::InvalidArgumentMessageVec);
  EXPECT_EQ(
      remove(kPrivate, std::vector<MessageBox>(101, sent_text("u1", "bob", 1)), false).error(),
      EngineError::InvalidArgumentMessageVec);
  EXPECT_EQ(
      remove(kPrivate, std::vector<MessageBox>(100, sent_text("u1", "bob", 1)), false).error(),
      EngineError::ConnectionClosed);

  // Connected, with the server's switches: chat-room history off, then
  // history off, then no navigation data at all.
  serve(/*history=*/true, /*chatroom=*/false);
  connect_user();
  EXPECT_EQ(pull(ConversationType::Chatroom, "room", 0, 10).error(),
            EngineError::RoamingServiceUnavailableChatroom);
  rebuild({});
  serve(/*history=*/false, /*chatroom=*/true);
  connect_user();
  EXPECT_EQ(pull(ConversationType::Chatroom, "room", 0, 10).error(),
            EngineError::CloudStorageForHistoryMessageDisable);
  EXPECT_EQ(clean(kPrivate, 0).error(), EngineError::CloudStorageForHistoryMessageDisable);
  run([](std::shared_ptr<EngineContext> e) -> boost::asio::awaitable<bool> {
    co_await e->env().clear_navi_data();
    co_return true;
  }(context()));
  EXPECT_EQ(pull(kPrivate, "bob", 0, 10).error(), EngineError::NaviReqFailed);
  EXPECT_EQ(clean(kPrivate, 0).error(), EngineError::NaviReqFailed);
  EXPECT_EQ(remove(kPrivate, {sent_text("u1", "bob", 1)}, false).error(),
            EngineError::NaviReqFailed);

  for (const auto* topic : {"recallMsg", "qryPMsg", "qryCHMsg", "cleanPMsg", "delMsg"}) {
    EXPECT_TRUE(sent(topic).empty()) << topic;
  }
}

// The recall rewrites the recalled message's own row, found by its uid
// when the host's local id names another message, and hands the notice on.
TEST_F(RemoteMessagesApi, RecallRewritesOnlyTheRecalledRow) {
  serve(true);
  connect_user();
  const std::int64_t other = store(sent_text("other-uid", "carol", 1'000));
  const std::int64_t mine = store(sent_text("mine-uid", "bob", 2'000));
  MessageBox record = sent_text("mine-uid", "bob", 2'000);
  record.message_id = other;  // a wrong local id
  pb::PbMessage with_push;
  with_push.set_push_content("pushed text");
  record.push_config = PushConfig::from(with_push);

  const auto notice = recall(record);
  ASSERT_TRUE(notice.has_value()) << notice.error().name();
  EXPECT_EQ(notice->recall_content, "hello mine-uid");
  EXPECT_EQ(notice->original_object_name, "VL:TxtMsg");
  EXPECT_EQ(notice->recall_time, 2'000);
  EXPECT_EQ(contents("P-recall_message-T").back(), R"({"msg_uid":"mine-uid"})");
  EXPECT_EQ(contents("P-recall_message-R").back(), R"({"result":""})");

  EXPECT_EQ(stored(mine)->content.msg_type().object_name, "VL:RcNtf");
  EXPECT_EQ(stored(other)->content.msg_type().object_name, "VL:TxtMsg");
  const auto publishes = sent("recallMsg");
  ASSERT_EQ(publishes.size(), 1u);
  pb::PbRecallMessageRequest body;
  ASSERT_TRUE(
      body.ParseFromArray(publishes[0].body.data(), static_cast<int>(publishes[0].body.size())));
  EXPECT_EQ(body.object_name(), "VL:RcCmd");
  EXPECT_TRUE(body.specified_users().empty());
  EXPECT_EQ(body.push_content(), "pushed text");

  // Not stored at all, and a refusal: nothing is rewritten.
  vmsp.on_publish("recallMsg", Answer{.status = 20604});
  const auto refused = recall(sent_text("unknown-uid", "bob", 3'000));
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(stored(mine)->content.msg_type().object_name, "VL:RcNtf");
}

// A page is stored and comes back in the order asked for; a clean reaches
// the server only; a delete removes the local copies when asked to.
TEST_F(RemoteMessagesApi, HistoryPageCleanAndDelete) {
  serve(true);
  vmsp.on_query("qryPMsg", [](const ReceivedFrame&) {
    pb::PbPullMessageResponse page;
    // The server's order is its own.
    *page.add_message_list() = wire_message("h2", 2'000);
    *page.add_message_list() = wire_message("h1", 1'000);
    *page.add_message_list() = wire_message("h3", 3'000);
    page.set_is_finished(1);
    return Answer{.body = body_of(page)};
  });
  connect_user();
  const auto page = pull(kPrivate, "bob", 0, 3, HistoryOrder::Ascending);
  ASSERT_TRUE(page.has_value()) << page.error().name();
  std::vector<std::string> uids;
  for (const auto& m : *page) uids.push_back(m.message_uid);
  EXPECT_EQ(uids, (std::vector<std::string>{"h1", "h2", "h3"}));
  EXPECT_EQ(contents("P-get_remote_history_messages-R").back(), R"({"result":"h1,h2,h3"})");
  EXPECT_EQ(
      contents("P-get_remote_history_messages-T").back(),
      R"({"conv_type":"Private","target_id":"bob","channel_id":"","send_time":0,"count":3,"order":"Ascending","is_exclude_local":false})");
  // Stored already: left out, or their stored copies.
  EXPECT_TRUE(pull(kPrivate, "bob", 0, 3)->empty());
  const auto again = pull(kPrivate, "bob", 0, 3, HistoryOrder::Descending, true);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 3u);
  EXPECT_EQ((*again)[0].message_uid, "h3");
  EXPECT_GT((*again)[0].message_id, 0);

  EXPECT_TRUE(clean(kPrivate, 2'500).has_value());
  ASSERT_EQ(sent("cleanPMsg").size(), 1u);
  auto kept = run(context()->db_agent().for_host_call().get_message_by_uid("h1"));
  ASSERT_TRUE(kept && *kept);

  EXPECT_TRUE(remove(kPrivate, {**kept}, false).has_value());
  EXPECT_TRUE(*run(context()->db_agent().for_host_call().get_message_by_uid("h1")));
  EXPECT_TRUE(remove(kPrivate, {**kept}, true).has_value());
  EXPECT_FALSE(*run(context()->db_agent().for_host_call().get_message_by_uid("h1")));
  EXPECT_EQ(sent("delMsg").size(), 2u);
}

// A history answer that does not read stores nothing and says so.
TEST_F(RemoteMessagesApi, UnreadableHistoryAnswer) {
  serve(true);
  vmsp.on_query("qryPMsg", Answer{.body = {0x0a, 0x05}});
  connect_user();
  EXPECT_EQ(pull(kPrivate, "bob", 0, 3).error(), EngineError::NetDataParserFailed);
}

}  // namespace
}  // namespace vlim::test
