// Received commands end to end: a page of the offline pull from the strict
// test server, or the same messages pushed one by one, carry a typing
// status, a burn notice and a delivery report (and one command that fails),
// and each takes its effect while the other messages are handled as usual.
// A pushed recall turns the stored message into a notice, a pulled page's
// expansion command changes the stored expansion, and the user's own
// expansion command, sent and acknowledged, writes the map it carries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/src/cmp/publish_handler.h"
#include "engine/src/destruct/destruct_context.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/vmsp/message/content/message_expansion_message.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "tests/offline_pull/pull_support.h"
#include "tests/platform/async_test_util.h"
#include "tests/request/message_request_util.h"

namespace vlim::test {
namespace {

constexpr std::int64_t kT = kBeforeConnect;

// A text of the private conversation with bob, open to expansion.
MessageBox stored_text(std::string uid, MessageDirection direction, TextMap expansion = {}) {
  TextMessage content;
  content.content = "hello";
  auto m = MessageBox::new_(
      ConversationType::Private, "bob", "",
      into_message_content(std::move(content),
                           MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false}));
  m.direction = direction;
  m.sender_id = direction == MessageDirection::Send ? "test-user" : "bob";
  m.sent_status = direction == MessageDirection::Send ? SentStatus::SENT : SentStatus::RECEIVED;
  m.sent_time = kT;
  m.message_uid = std::move(uid);
  m.is_ext_supported = true;
  m.ext_content = std::move(expansion);
  return m;
}

pb::PbMessage pulled_command(std::string uid, std::int64_t send_time, std::string object_name,
                             std::string content) {
  auto m = pulled(std::move(uid), send_time, 0, std::move(object_name));
  m.set_content(std::move(content));
  return m;
}

struct Heard {
  std::mutex mutex;
  std::vector<std::vector<std::string>> typing;
  std::vector<std::pair<std::string, std::int32_t>> burned;
};

class ReceivedCommands : public ::testing::TestWithParam<bool> {};

TEST_P(ReceivedCommands, EachFamilyTakesItsEffect) {
  const bool pushed = GetParam();
  PullFixture p(test_timeouts(), InnerMessageContentRegister::support_message_type());
  auto heard = std::make_shared<Heard>();
  p.fx.runtime.run(p.fx.engine->typing_manager()->set_typing_status_listener(
      [heard](ConversationType type, std::string target, std::string,
              std::vector<TypingStatus> statuses) {
        EXPECT_EQ(type, ConversationType::Private);
        EXPECT_EQ(target, "bob");
        std::vector<std::string> users;
        for (const auto& s : statuses) users.push_back(s.user_id);
        std::lock_guard lock(heard->mutex);
        heard->typing.push_back(std::move(users));
      }));
  p.fx.runtime.run(p.fx.engine->destruct_context().set_destructing_listener(
      [heard](MessageBox m, std::int32_t remaining) {
        std::lock_guard lock(heard->mutex);
        heard->burned.emplace_back(m.message_uid, remaining);
      }));
  auto secret = stored_text("u-secret", MessageDirection::Receive);
  secret.content.content().set_base_info(BaseInfo{.burn_duration = 30});
  ASSERT_EQ(p.store({secret, stored_text("u-sent", MessageDirection::Send)}).size(), 2u);

  std::vector<pb::PbMessage> messages{
      // Not a delivery report: its branch fails, and the later ones go on.
      pulled_command("c0", kT + 1, "VL:Delivered", R"({"content":"x"})"),
      pulled_command("c1", kT + 2, "VL:TypSts", R"({"typingContentType":"VL:TxtMsg"})"),
      pulled_command("c2", kT + 3, "VL:BurnNoticeMsg", R"({"burnMessageUIds":["u-secret"]})"),
      pulled_command("c3", kT + 4, "VL:Delivered",
                     R"([{"messageUId":"u-sent","time":1700000000555,)"
                     R"("targetId":"bob","objectName":"VL:TxtMsg"}])"),
      pulled("u-after", kT + 5)};
  if (pushed) {
    publish_handler::install_push_dispatch(*p.fx.engine);
    std::uint16_t id = 1;
    for (const auto& m : messages)
      p.fx.server.push(Push{.topic = "s_msg", .message_id = id++, .body = body_of(m)});
  } else {
    p.peer.page(0, page_of(std::move(messages), kT + 5, true));
    p.pull();
  }
  ASSERT_TRUE(p.reports->wait_heard(1));
  EXPECT_EQ(p.reports->heard()[0].uid, "u-after");
  if (pushed) {
    EXPECT_TRUE(p.fx.logs->wait_for("P-publish_handler-S",
                                    "handle_s_msg handle_receive_cmd_message, "
                                    "err=InvalidArgumentMessageContent, obj_name=VL:Delivered"));
  } else {
    EXPECT_TRUE(p.wait_records("handle_receive_cmd_message error InvalidArgumentMessageContent"));
  }

  testing::wait_until([&] {
    std::lock_guard lock(heard->mutex);
    return !heard->burned.empty() && heard->typing.size() >= 2;
  });
  {
    std::lock_guard lock(heard->mutex);
    // Bob's text after the status ends his typing.
    EXPECT_EQ(heard->typing, (std::vector<std::vector<std::string>>{{"bob"}, {}}));
    EXPECT_EQ(heard->burned, (std::vector<std::pair<std::string, std::int32_t>>{{"u-secret", 0}}));
  }
  EXPECT_FALSE(p.stored_by_uid("u-secret").has_value());
  const auto sent = p.stored_by_uid("u-sent");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->sent_status, SentStatus::RECEIVED);
  EXPECT_EQ(sent->received_time, 1'700'000'000'555);
  EXPECT_EQ(p.fx.server.errors(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(PulledOrPushed, ReceivedCommands, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pushed" : "Pulled"; });

// An engine connected to the test server that reads every built-in content
// kind, with an encrypted user database.
class LinkedEngine {
 public:
  LinkedEngine()
      : fx(test_timeouts(), {}, 4, true, InnerMessageContentRegister::support_message_type()) {
    fx.engine->set_runtime(fx.runtime.executor());
    EXPECT_TRUE(fx.connect_user());
  }

  MessageBox store(MessageBox m) {
    std::vector<MessageBox> out;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, MessageBox message,
                      std::vector<MessageBox>& o) -> asio::awaitable<void> {
      o = (co_await e->db_agent().for_host_call().insert_messages({std::move(message)}, false,
                                                                  false))
              .value();
    }(fx.engine, std::move(m), out));
    return out.at(0);
  }
  std::optional<MessageBox> stored(std::string uid) {
    std::optional<MessageBox> out;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::string u,
                      std::optional<MessageBox>& o) -> asio::awaitable<void> {
      o = (co_await e->db_agent().for_host_call().get_message_by_uid(std::move(u))).value();
    }(fx.engine, std::move(uid), out));
    return out;
  }

  TransportFixture fx;
};

// A recall pushed by the sender of a received message, and the same command
// sent from the user's other device, which reaches this one as a repost under
// "recallMsg" without a target of its own (the conversation is the one the
// recall names): each turns the stored message into a notice.
TEST(CommandsOverTheLink, PushedOrRepostedRecallTurnsTheStoredMessageIntoANotice) {
  for (const bool reposted : {false, true}) {
    SCOPED_TRACE(reposted ? "reposted" : "pushed");
    LinkedEngine e;
    auto heard = std::make_shared<
        std::promise<std::pair<MessageBox, std::optional<RecallNotificationMessage>>>>();
    e.fx.runtime.run(e.fx.engine->status_manager().set_message_recalled_listener(
        [heard](MessageBox m, std::optional<RecallNotificationMessage> notice) {
          heard->set_value({std::move(m), std::move(notice)});
        }));
    const auto kept = e.store(
        stored_text("u-text", reposted ? MessageDirection::Send : MessageDirection::Receive));
    e.fx.pull().offline_finished = true;
    publish_handler::install_push_dispatch(*e.fx.engine);

    const std::string content = R"({"conversationType":1,"targetId":"bob","messageUId":"u-text",)"
                                R"("sentTime":1699999000001,"isAdmin":false,"isDelete":false})";
    if (reposted) {
      pb::PbPostMessageRequest recall;
      recall.set_msg_flag(0);
      recall.set_object_name("VL:RcCmd");
      recall.set_msg_content(content);
      e.fx.server.push(Push{.topic = "recallMsg", .message_id = 3, .body = body_of(recall)});
    } else {
      auto recall = pulled("c-recall", kT + 1, 0, "VL:RcCmd");
      recall.set_content(content);
      e.fx.server.push(Push{.topic = "s_msg", .message_id = 1, .body = body_of(recall)});
    }

    auto future = heard->get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    const auto [message, notice] = future.get();
    EXPECT_EQ(message.message_id, kept.message_id);
    EXPECT_EQ(message.object_name, "VL:RcNtf");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->operator_id, reposted ? "test-user" : "bob");
    EXPECT_EQ(notice->recall_time, 1'699'999'000'001);
    EXPECT_EQ(notice->original_object_name, "VL:TxtMsg");
    const auto row = e.stored("u-text");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->content.msg_type().object_name, "VL:RcNtf");
    if (!reposted) EXPECT_TRUE(row->received_status.is_read);
    EXPECT_TRUE(e.fx.server.no_errors());
  }
}

// A page's command whose handling fails for a cause that passes (a statement
// of the store fails on its row) holds the cursor below it and ends the
// chain of pages, which would otherwise start from below it again at once;
// the pull that brings it again once the store works applies it once, and
// what the first page applied after it (another recall, a message that is
// not stored) is neither applied nor reported again.
TEST(CommandsOverTheLink, APulledCommandThatFailedIsAppliedOnceByThePullThatBringsItAgain) {
  PullFixture p(test_timeouts(), InnerMessageContentRegister::support_message_type());
  // The test's own pulls stand for the store's retry.
  p.fx.engine->timeouts.store_retry = Millis{600'000};
  p.fx.pull().offline_finished = true;
  struct Recalled {
    std::mutex mutex;
    std::multiset<std::string> uids;
  };
  auto recalled = std::make_shared<Recalled>();
  p.fx.runtime.run(p.fx.engine->status_manager().set_message_recalled_listener(
      [recalled](MessageBox m, std::optional<RecallNotificationMessage>) {
        std::lock_guard lock(recalled->mutex);
        recalled->uids.insert(m.message_uid);
      }));
  const auto heard_recalls = [recalled] {
    std::lock_guard lock(recalled->mutex);
    return recalled->uids;
  };
  ASSERT_EQ(p.store({stored_text("v1", MessageDirection::Receive),
                     stored_text("v2", MessageDirection::Receive)})
                .size(),
            2u);
  p.fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await e->user_store().set_pull_message_recv_time(kT));
  }(p.fx.engine));
  const auto recall = [](std::string uid, std::int64_t time, std::string_view victim) {
    return pulled_command(std::move(uid), time, "VL:RcCmd",
                          R"({"conversationType":1,"targetId":"bob","messageUId":")" +
                              std::string(victim) + R"(","sentTime":)" + std::to_string(time) +
                              "}");
  };
  // The first page of a chain, from kT, and what the server keeps after it.
  p.peer.page(kT, page_of({recall("c1", kT + 1, "v1"), recall("c2", kT + 2, "v2"),
                           pulled("x", kT + 3, 0, "App:Status")},
                          kT + 3, false));
  p.peer.keep_messages({pulled("y", kT + 4, 0, "App:Status")});
  ASSERT_TRUE(p.fx.execute_in_user_db(
      "CREATE TRIGGER refuse_v1 BEFORE UPDATE ON vlt_message WHEN old.extra_column5 = 'v1' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));

  p.pull();
  ASSERT_TRUE(p.reports->wait_heard(1));
  ASSERT_TRUE(p.pull_ended());
  EXPECT_EQ(heard_recalls(), std::multiset<std::string>{"v2"});
  EXPECT_LT(p.stored_times().recv_time, kT + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(p.peer.requests().size(), 1u);

  // The chain again, and its next page: the host hears of "y" after
  // anything the first page would report again.
  ASSERT_TRUE(p.fx.execute_in_user_db("DROP TRIGGER refuse_v1"));
  p.pull();
  ASSERT_TRUE(p.reports->wait_heard(2));
  ASSERT_TRUE(p.pull_ended());
  EXPECT_EQ(p.peer.requests().size(), 3u);
  EXPECT_EQ(heard_recalls(), (std::multiset<std::string>{"v1", "v2"}));
  EXPECT_EQ(p.reports->heard_uids(), (std::vector<std::string>{"x", "y"}));
  for (const char* uid : {"v1", "v2"}) {
    const auto row = p.stored_by_uid(uid);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->content.msg_type().object_name, "VL:RcNtf") << uid;
  }
  EXPECT_EQ(p.stored_times().recv_time, kT + 4);
  EXPECT_TRUE(p.fx.server.no_errors());
}

TEST(CommandsOverTheLink, PulledExpansionCommandChangesTheStoredExpansion) {
  PullFixture p(test_timeouts(), InnerMessageContentRegister::support_message_type());
  auto heard = std::make_shared<std::promise<std::vector<MessageExpansionKvInfo>>>();
  p.fx.runtime.run(p.fx.engine->status_manager().set_message_expansion_update_listener(
      [heard](std::vector<MessageExpansionKvInfo> entries, MessageBox) {
        heard->set_value(std::move(entries));
      }));
  ASSERT_EQ(p.store({stored_text("u-own", MessageDirection::Send, {{"a", "1"}})}).size(), 1u);

  auto change = pulled("c-ext", kT + 1, 0, "VL:MsgExMsg");
  change.set_content(R"({"mid":"u-own","put":{"b":"2"}})");
  p.peer.page(0, page_of({change, pulled("u-after", kT + 2)}, kT + 2, true));
  p.pull();

  auto future = heard->get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<MessageExpansionKvInfo>{{"b", "2"}}));
  ASSERT_TRUE(p.reports->wait_heard(1));
  const auto row = p.stored_by_uid("u-own");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ext_content, (TextMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(p.fx.server.no_errors());
}

TEST(CommandsOverTheLink, AcknowledgedOwnExpansionCommandWritesItsMap) {
  LinkedEngine e;
  auto told = std::make_shared<std::atomic<int>>(0);
  e.fx.runtime.run(e.fx.engine->status_manager().set_message_expansion_update_listener(
      [told](std::vector<MessageExpansionKvInfo>, MessageBox) { ++*told; }));
  const auto target = e.store(stored_text("u-own", MessageDirection::Send, {{"a", "1"}}));
  e.fx.server.on_publish("ppMsgP", Answer{.seconds = 1'700'000'100, .msg_uid = "u-cmd"});

  // The command as the engine's own update builds it: the target with the
  // change applied travels with it.
  auto command = MessageExpansionMessage::new_update("u-own", {{"b", "2"}});
  auto changed = target;
  changed.add_ext_content_map({{"b", "2"}});
  command.source_msg = changed;
  const std::string json = command.encode().value();
  auto own = MessageBox::new_(ConversationType::Private, "bob", "",
                              std::move(command).into_message_content());
  own.sender_id = "test-user";
  own.sent_status = SentStatus::SENDING;
  own.message_cuid = 4242;

  SendOutcomes outcomes;
  auto publish = e.fx.engine->request_builder.build_post_message(std::move(own), json, std::nullopt,
                                                                 e.fx.login(), outcomes.callback());
  e.fx.runtime.run(e.fx.engine->send_publish(std::move(publish)));
  const auto frame = e.fx.server.expect(frame_type::kPublish, kWait);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->topic, "ppMsgP");
  const auto got = outcomes.wait(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, EngineError::Success);
  const auto row = e.stored("u-own");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ext_content, (TextMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(told->load(), 0);
  EXPECT_TRUE(e.fx.server.no_errors());
}

}  // namespace
}  // namespace vlim::test
