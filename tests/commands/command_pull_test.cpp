// Received commands end to end: a page of the offline pull from the strict
// test server, or the same messages pushed one by one, carry a typing
// status, a burn notice and a delivery report (and one command that fails),
// and each takes its effect while the other messages are handled as usual.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/cmp/publish_handler.h"
#include "engine/src/destruct/destruct_context.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "tests/offline_pull/pull_support.h"
#include "tests/platform/async_test_util.h"

namespace vlim::test {
namespace {

constexpr std::int64_t kT = kBeforeConnect;

MessageBox stored_text(std::string uid, MessageDirection direction) {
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
  ASSERT_EQ(p.store({stored_text("u-secret", MessageDirection::Receive),
                     stored_text("u-sent", MessageDirection::Send)})
                .size(),
            2u);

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
    return !heard->burned.empty();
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

}  // namespace
}  // namespace vlim::test
