// A read receipt that arrives in an offline pull page from the strict test
// server takes its effect through the command dispatch like any other.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "engine/src/cmp/publish_handler.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "tests/offline_pull/pull_support.h"

namespace vlim::test {
namespace {

constexpr std::int64_t kT = kBeforeConnect;

// This user's message to bob, sent at `time`.
MessageBox own_text(std::string uid, std::int64_t time) {
  auto m = text_message("bob", uid);
  m.direction = MessageDirection::Send;
  m.sent_status = SentStatus::SENT;
  m.sender_id = "test-user";
  m.sent_time = time;
  m.message_uid = std::move(uid);
  return m;
}

// Through a pull page, or pushed one by one.
class ReceiptPull : public ::testing::TestWithParam<bool>, public PullFixture {
 protected:
  ReceiptPull()
      : PullFixture(test_timeouts(), InnerMessageContentRegister::support_message_type()) {}
};

TEST_P(ReceiptPull, PeerReceiptsMarkSentMessagesReadAndAreHeardInOrder) {
  store({own_text("s1", kT + 1), own_text("s2", kT + 2), own_text("s3", kT + 3)});
  struct Receipts {
    std::mutex mutex;
    std::vector<MessageBox> heard;
  };
  auto receipts = std::make_shared<Receipts>();
  fx.runtime.run(
      fx.engine->status_manager().set_read_receipt_received_listener([receipts](MessageBox m) {
        std::lock_guard lock(receipts->mutex);
        receipts->heard.push_back(std::move(m));
      }));

  const auto receipt = [](std::string uid, std::int64_t send_time, std::int64_t read_up_to) {
    auto m = pulled(std::move(uid), send_time, 0, "VL:ReadNtf");
    m.set_content(R"({"lastMessageSendTime":)" + std::to_string(read_up_to) + R"(,"type":1})");
    return m;
  };
  std::vector<pb::PbMessage> messages{receipt("ntf1", kT + 10, kT + 1),
                                      receipt("ntf2", kT + 11, kT + 2), pulled("after", kT + 12)};
  if (GetParam()) {
    publish_handler::install_push_dispatch(*fx.engine);
    std::uint16_t id = 1;
    for (const auto& m : messages)
      fx.server.push(Push{.topic = "s_msg", .message_id = id++, .body = body_of(m)});
  } else {
    peer.page(0, page_of(std::move(messages), kT + 20, true));
    pull();
  }
  // Every command before the text has been handled once the text is heard.
  ASSERT_TRUE(reports->wait_heard(1));

  EXPECT_EQ(stored_by_uid("s1")->sent_status, SentStatus::READ);
  EXPECT_EQ(stored_by_uid("s2")->sent_status, SentStatus::READ);
  EXPECT_EQ(stored_by_uid("s3")->sent_status, SentStatus::SENT);
  {
    std::lock_guard lock(receipts->mutex);
    // In page order.
    ASSERT_EQ(receipts->heard.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const MessageBox& heard = receipts->heard[i];
      EXPECT_EQ(heard.message_uid, "ntf" + std::to_string(i + 1));
      EXPECT_EQ(heard.sender_id, "bob");
      EXPECT_EQ(heard.content.content_as<ReadReceiptMessage>()->last_message_send_time,
                kT + 1 + static_cast<std::int64_t>(i));
    }
  }
  // The commands are neither stored nor reported as messages; the text after
  // them is.
  EXPECT_FALSE(stored_by_uid("ntf1"));
  EXPECT_EQ(reports->heard().at(0).uid, "after");
  EXPECT_TRUE(fx.server.no_errors());
}

INSTANTIATE_TEST_SUITE_P(PulledOrPushed, ReceiptPull, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pushed" : "Pulled"; });

}  // namespace
}  // namespace vlim::test
