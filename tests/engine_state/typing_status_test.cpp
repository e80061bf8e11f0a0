#include "engine/src/status/typing_status_helper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/typing_reports.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

// What the listener heard: the user ids of each call (all of "peer"), and
// when.
struct Heard : test::TypingReports {
  Heard() { expected_target = "peer"; }
};

MessageBox typing_from(std::string sender) {
  TypingStatusMessage content;
  content.object_name = "VL:TxtMsg";
  auto m = MessageBox::new_(ConversationType::Private, "peer", "",
                            std::move(content).into_message_content());
  m.sender_id = std::move(sender);
  m.sent_time = 1'700'000'000'000;
  return m;
}

TEST(TypingStatus, KeyOfAConversation) {
  EXPECT_EQ(TypingMessageManager::obtain_key(ConversationType::Private, "u1", ""),
            "Private;;;u1;;;");
  EXPECT_EQ(TypingMessageManager::obtain_key(ConversationType::Group, "g", "c"), "Group;;;g;;;c");
}

TEST(TypingStatus, SendingWindowsPerConversation) {
  Runtime rt(2);
  constexpr Millis kInterval{300};
  auto manager = TypingMessageManager::new_(kInterval);
  auto open = [&] { return manager->open_window(ConversationType::Private, "peer", ""); };
  EXPECT_EQ(manager->open_window(ConversationType::Group, "peer", "").error(),
            EngineError::InvalidArgumentConversationType);

  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_EQ(open().error(), EngineError::RequestOverFrequency);
  EXPECT_TRUE(manager->open_window(ConversationType::Private, "peer", "ch"));
  // Another kind of message ends the window at once.
  rt.run(manager->set_typing_status_end(ConversationType::Private, "peer", ""));
  auto second = open();
  ASSERT_TRUE(second);
  // The first window's end, after it was ended already, closes nothing of
  // the second one.
  manager->close_window(rt.executor(), *first, false, kInterval);
  EXPECT_EQ(open().error(), EngineError::RequestOverFrequency);
  // A failed send closes its window at once.
  manager->close_window(rt.executor(), *second, false, kInterval);
  auto third = open();
  ASSERT_TRUE(third);
  // A successful one, one interval later.
  const auto sent = std::chrono::steady_clock::now();
  manager->close_window(rt.executor(), *third, true, kInterval);
  EXPECT_EQ(open().error(), EngineError::RequestOverFrequency);
  // Each refusal writes its record: asked again now and then, not at once.
  while (!open()) {
    ASSERT_LT(std::chrono::steady_clock::now() - sent, testing::kDeadline);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kInterval);

  for (std::uint32_t ms : {999u, 60001u, 0u}) {
    EXPECT_EQ(rt.run(manager->set_typing_status_disappear_interval(ms)).error(),
              EngineError::InvalidArgumentLimit);
  }
  EXPECT_TRUE(rt.run(manager->set_typing_status_disappear_interval(1000)));
  EXPECT_TRUE(rt.run(manager->set_typing_status_disappear_interval(60000)));
  EXPECT_EQ(rt.run(manager->typing_interval()), Millis{60000});
}

TEST(TypingStatus, ReceivedStatusesExpireAfterTheLatestOne) {
  Runtime rt(2);
  constexpr Millis kInterval{400};
  auto manager = TypingMessageManager::new_(kInterval);
  Heard heard;
  rt.run(manager->set_typing_status_listener(heard.listener()));
  DbAgent agent;  // no database open: no own user to leave out

  rt.run(manager->handle_receive_typing_message(agent, typing_from("u1")));
  std::this_thread::sleep_for(kInterval / 2);
  const auto refreshed = std::chrono::steady_clock::now();
  rt.run(manager->handle_receive_typing_message(agent, typing_from("u1")));
  testing::wait_until([&] { return heard.size() >= 3; });
  std::this_thread::sleep_for(kInterval);  // nothing further arrives
  std::lock_guard lock(heard.mutex);
  ASSERT_EQ(heard.calls.size(), 3u);
  EXPECT_EQ(heard.calls[0], std::vector<std::string>{"u1"});
  EXPECT_EQ(heard.calls[1], std::vector<std::string>{"u1"});
  EXPECT_TRUE(heard.calls[2].empty());
  // The refresh restarted the timer: the user went one interval after it.
  // Measured from before the refresh was handed over, not from its report,
  // which may reach the listener later than the timer started.
  EXPECT_GE(heard.at[2] - refreshed, kInterval);
}

TEST(TypingStatus, AnOrdinaryMessageEndsItsSendersTyping) {
  Runtime rt(2);
  auto manager = TypingMessageManager::new_(Millis{60'000});
  Heard heard;
  rt.run(manager->set_typing_status_listener(heard.listener()));
  DbAgent agent;
  rt.run(manager->handle_receive_typing_message(agent, typing_from("u1")));
  rt.run(manager->handle_receive_typing_message(agent, typing_from("u2")));
  rt.run(manager->handle_receive_typing_message(agent, typing_from("u1")));  // now newest
  auto text = test::text_message("peer", "hi");
  text.sender_id = "u1";
  rt.run(manager->handle_receive_other_message(text));
  ASSERT_TRUE(heard.wait_size(4));
  std::lock_guard lock(heard.mutex);
  ASSERT_EQ(heard.calls.size(), 4u);
  EXPECT_EQ(heard.calls[2], (std::vector<std::string>{"u2", "u1"}));
  EXPECT_EQ(heard.calls[3], std::vector<std::string>{"u2"});
}

TEST(TypingStatus, TheUsersOwnStatusIsIgnored) {
  // Before the engine: its pool's jobs report to the runtime when they end.
  Runtime rt(2);
  test::TestUserDb t{{.encrypted = false}};
  auto manager = TypingMessageManager::new_(Millis{60'000});
  Heard heard;
  rt.run(manager->set_typing_status_listener(heard.listener()));
  DbAgent& agent = t.engine->db_agent();
  ASSERT_TRUE(rt.run(agent.try_open(t.engine, t.app_folder().string(), "me")));
  rt.run(manager->handle_receive_typing_message(agent, typing_from("me")));
  EXPECT_EQ(heard.size(), 0u);
  rt.run(manager->handle_receive_typing_message(agent, typing_from("u1")));
  // Reports keep their order: the first one heard is the other user's.
  ASSERT_TRUE(heard.wait_size(1));
  EXPECT_EQ(heard.size(), 1u);
  rt.run(agent.close());
}

}  // namespace
}  // namespace vlim
