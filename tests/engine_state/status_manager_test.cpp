/*
 * Exercises the listener slots of the status manager: host callbacks are set, called, replaced and
 * cleared while engine coroutines report through them. A setter given std::nullopt empties its
 * slot, and it returns only when no call to the former listener is still running; notify tells
 * whether a listener was there to call. The searchable-words question adds a way back: the host
 * receives a TextReply, and the asking coroutine waits for it up to the limit passed to the
 * constructor.
 */
#include "engine/src/status/status_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim {
namespace {

using testing::Runtime;
using testing::wait_until;
using namespace std::chrono_literals;

TEST(StatusManager, StartsIdleInTheForegroundWithEmptySlots) {
  Runtime rt;
  StatusManager status;
  EXPECT_EQ(rt.run(status.get_connection_status()), ConnectionStatus::idle());
  EXPECT_EQ(rt.run(status.get_app_state()), AppState::Foreground);
  EXPECT_FALSE(rt.run(status.cmp_send_listener().notify(1)));
  // The lambda holding the captures is a temporary; it lives until the end of the full expression,
  // by which time run has finished the coroutine.
  EXPECT_FALSE(rt.run([&]() -> asio::awaitable<bool> {
    auto guard = co_await status.get_chatroom_kv_sync_listener_lock();
    co_return guard->has_value();
  }()));
}

// The recall slot hands over the recalled message with the notification, or
// with none.
TEST(StatusManager, RecallListenerGetsTheMessageAndTheOptionalNotification) {
  Runtime rt;
  StatusManager status;
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  rt.run(status.set_message_recalled_listener(
      [&seen](MessageBox box, std::optional<RecallNotificationMessage> notification) {
        // Kept as an optional, so that a missing notification stays distinct from one with an
        // empty operator_id.
        seen.emplace_back(box.target_id,
                          notification ? std::optional(notification->operator_id) : std::nullopt);
      }));
  MessageBox box;
  box.target_id = "peer";
  RecallNotificationMessage notification;
  notification.operator_id = "admin";
  EXPECT_TRUE(rt.run(status.message_recalled_listener().notify(box, notification)));
  EXPECT_TRUE(rt.run(status.message_recalled_listener().notify(box, std::nullopt)));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                      {"peer", "admin"}, {"peer", std::nullopt}}));
}

// A notification started as a task of its own runs after the caller's
// temporaries are gone: it keeps its own copies of the arguments.
TEST(StatusManager, NotifySpawnedOnItsOwnKeepsItsArguments) {
  // No thread drives this context, so nothing spawned on it runs before io.run(), which lets the
  // test choose the moment.
  asio::io_context io;
  ListenerSlot<void(std::string, std::vector<std::string>)> slot;
  std::string seen;
  testing::detach(io.get_executor(),
                  slot.set([&seen](std::string text, std::vector<std::string> more) {
                    seen = text + "|" + more.at(1);
                  }));
  io.run();
  // A run() that ended for lack of work leaves the context stopped; without restart() the next
  // run() would return at once.
  io.restart();
  // The strings are longer than the in-object buffer of the common standard libraries, so a
  // notification holding mere references would read freed memory.
  auto called = testing::start(
      io.get_executor(),
      slot.notify(std::string(64, 'x'),
                  std::vector<std::string>{std::string(40, 'a'), std::string(40, 'b')}));
  // Only now does the notification run: the temporaries above are gone.
  io.run();
  EXPECT_TRUE(called.get());
  EXPECT_EQ(seen, std::string(64, 'x') + "|" + std::string(40, 'b'));
}

// Reporters keep calling while the host replaces and clears the listener: a
// replaced listener is never called once its setter has returned, and it is
// released.
TEST(StatusManager, ListenerReplacedAndClearedWhileOthersCallIt) {
  Runtime rt(4);
  StatusManager status;
  std::atomic<int> calls_a{0};
  std::atomic<int> calls_b{0};
  auto token_a = std::make_shared<int>(0);
  std::weak_ptr<int> watch_a = token_a;
  rt.run(status.set_cmp_send_listener([&calls_a, token_a](std::int32_t kind) { calls_a += kind; }));
  // The listener's captured copy is now the sole owner, so watch_a expires exactly when the
  // listener is destroyed.
  token_a.reset();

  std::atomic<bool> stop{false};
  // Counts finished notify calls whether or not a listener was set, which shows progress even
  // after the slot is cleared.
  std::atomic<int> reported{0};
  std::vector<std::future<void>> reporters;
  for (int i = 0; i < 3; ++i) {
    reporters.push_back(rt.start([&]() -> asio::awaitable<void> {
      while (!stop) {
        co_await status.cmp_send_listener().notify(1);
        ++reported;
      }
    }));
  }
  // Makes sure the reporters are really calling the first listener before it is replaced.
  wait_until([&] { return calls_a > 100; });

  rt.run(status.set_cmp_send_listener([&calls_b](std::int32_t kind) { calls_b += kind; }));
  // Read after the setter has returned, so this count is final: a later increase would mean a call
  // to the replaced listener.
  const int a_after_replace = calls_a;
  EXPECT_TRUE(watch_a.expired()) << "the replaced listener is released";
  wait_until([&] { return calls_b > 100; });
  EXPECT_EQ(calls_a, a_after_replace);

  rt.run(status.set_cmp_send_listener(std::nullopt));
  const int b_after_clear = calls_b;
  const int reported_at_clear = reported;
  // Waits on `reported` because calls_b no longer moves; a hundred further reports give a stray
  // call the chance to show.
  wait_until([&] { return reported > reported_at_clear + 100; });
  EXPECT_EQ(calls_b, b_after_clear);
  EXPECT_EQ(calls_a, a_after_replace);

  // The reporters use this test's locals by reference and loop until `stop`, so it is set first
  // and each one is awaited before the locals go.
  stop = true;
  for (auto& r : reporters) r.get();
}

TEST(StatusManager, ConnectionStatusListenerSetterWaitsForACallInProgress) {
  Runtime rt(2);
  StatusManager status;
  std::atomic<int> calls{0};
  rt.run(status.set_connection_status_listener([&calls](ConnectionStatus) { ++calls; }));

  // A status report keeps its permit while the host runs.
  auto slot = status.connection_status_listener();
  // Held in an optional so that the permit can be given back in mid-test. Calling through it takes
  // three dereferences: the optional, the guard and the listener the guard may hold.
  std::optional<StatusManager::ConnectionStatusListenerSlot::ReadGuard> in_call(slot->permit());
  ASSERT_TRUE((*in_call)->has_value());
  auto setting = rt.start(status.set_connection_status_listener(std::nullopt));
  // Still unfinished after 50 ms: the setter is waiting for the permit above.
  EXPECT_EQ(setting.wait_for(50ms), std::future_status::timeout);
  // No lock is held: another report goes on meanwhile, to the slot as it
  // is now (empty).
  EXPECT_FALSE(slot->call(ConnectionStatus::connected()));
  (***in_call)(ConnectionStatus::connecting());
  // Has to come before setting.get(), which would otherwise wait forever for a permit held by this
  // very thread.
  in_call.reset();
  setting.get();
  // The one call went through the permit; the report made meanwhile found the slot already empty.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(slot->permit()->has_value());
}

struct SearchableWordsCase {
  const char* name;
  // What the host does with the question.
  std::function<void(TextReply)> host;
  // An empty text is an answer; std::nullopt means that none came.
  std::optional<std::string> expected;
  std::vector<std::string> records;
};

TEST(StatusManager, SearchableWordsRoundTrip) {
  auto& log = test::DevLogRecorder::install();
  Runtime rt(2);
  const std::string timeout_record = "get_message_searchable_word callback timeout";
  std::vector<SearchableWordsCase> cases;
  cases.push_back({"answer", [](TextReply r) { r("hello words"); }, "hello words", {}});
  cases.push_back({"empty answer", [](TextReply r) { r(""); }, "", {}});
  // The reply is destroyed when the listener returns, which ends the wait without an answer and
  // without a timeout record.
  cases.push_back({"reply released unanswered", [](TextReply) {}, std::nullopt, {}});
  // Lives outside the loop because one case starts it from inside the listener; it is joined in
  // the same round, as destroying a joinable std::thread ends the program.
  std::thread host_thread;
  cases.push_back({"answer from another thread",
                   [&host_thread](TextReply r) {
                     host_thread = std::thread([r = std::move(r)]() mutable {
                       std::this_thread::sleep_for(10ms);
                       r("late but in time");
                     });
                   },
                   "late but in time",
                   {}});
  for (auto& c : cases) {
    // Far above the 10 ms of the slowest host here, so none of the cases is meant to reach the
    // limit.
    StatusManager status(2s);
    std::string seen_name;
    std::string seen_content;
    rt.run(status.set_message_searchable_words_callback_listener(
        [&](std::string name, std::string content, TextReply reply) {
          seen_name = std::move(name);
          seen_content = std::move(content);
          c.host(std::move(reply));
        }));
    EXPECT_EQ(rt.run(status.get_message_searchable_word("app:custom", R"({"t":1})")), c.expected)
        << c.name;
    EXPECT_EQ(seen_name, "app:custom") << c.name;
    EXPECT_EQ(seen_content, R"({"t":1})") << c.name;
    EXPECT_TRUE(log.take().empty()) << c.name;
    if (host_thread.joinable()) host_thread.join();
  }
}

TEST(StatusManager, SearchableWordsWithoutListenerOrAnswer) {
  auto& log = test::DevLogRecorder::install();
  Runtime rt(2);
  StatusManager status(30ms);
  // With no listener there is nobody to wait for: no answer, and no timeout record either.
  EXPECT_EQ(rt.run(status.get_message_searchable_word("app:custom", "{}")), std::nullopt);
  EXPECT_TRUE(log.take().empty());

  // Moving the reply out of the listener keeps it alive and unanswered, so that only the 30 ms
  // limit can end the wait.
  std::optional<TextReply> kept;
  rt.run(status.set_message_searchable_words_callback_listener(
      [&kept](std::string, std::string, TextReply reply) { kept.emplace(std::move(reply)); }));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.run(status.get_message_searchable_word("app:custom", "{}")), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  EXPECT_EQ(log.take(),
            (std::vector<test::DevLogRecord>{{1, "get_message_searchable_word callback timeout"}}));

  // The host answers after the engine stopped waiting; a second answer is
  // refused the same way.
  (*kept)("too late");
  EXPECT_EQ(
      log.take(),
      (std::vector<test::DevLogRecord>{{1, "get_message_searchable_word callback send error"}}));
  (*kept)("again");
  // One record again, not two, since the take() before it emptied the recorder.
  EXPECT_EQ(log.take().size(), 1u);
}

}  // namespace
}  // namespace vlim
