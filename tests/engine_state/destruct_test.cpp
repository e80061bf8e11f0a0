#include "engine/src/destruct/destruct_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/burn_notice_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

constexpr Millis kTick{150};

// Remaining seconds reported per server uid, in order.
struct Reports {
  std::mutex mutex;
  std::map<std::string, std::vector<std::int32_t>> by_uid;
  std::vector<std::string> stopped;

  DestructContext::DestructingListener listener() {
    return [this](MessageBox m, std::int32_t remaining) {
      std::lock_guard lock(mutex);
      by_uid[m.message_uid].push_back(remaining);
    };
  }
  std::vector<std::int32_t> of(const std::string& uid) {
    std::lock_guard lock(mutex);
    return by_uid[uid];
  }
};

struct Burning {
  // What the runtime's tasks call into is declared before the runtime, so
  // that the runtime's threads have stopped before it goes; the engine after
  // it, as its pool's jobs report to the runtime when they end.
  Reports reports;
  std::vector<MessageBox> notices;  // burn notices handed to the send
  Runtime rt{2};
  test::TestUserDb t{{.encrypted = false}};

  // The engine learns its runtime from the open, as it does in use.
  Burning() {
    t.engine->timeouts.destruct_tick = kTick;
    EXPECT_TRUE(rt.run(
        t.engine->db_agent().try_open(t.engine, t.app_folder().string(), t.options().user_id)));
    rt.run(ctx().set_destructing_listener(reports.listener()));
    rt.run(ctx().set_destruction_stop_listener([this](MessageBox m) {
      std::lock_guard lock(reports.mutex);
      reports.stopped.push_back(m.message_uid);
    }));
  }
  ~Burning() { rt.run(t.engine->db_agent().close()); }

  DestructContext& ctx() { return t.engine->destruct_context(); }

  // A stored received private message with a burn duration.
  MessageBox stored(std::string uid, std::int32_t burn,
                    ConversationType type = ConversationType::Private) {
    TextMessage content;
    content.content = "secret";
    content.base_info = BaseInfo{};
    content.base_info->burn_duration = burn;
    auto m = MessageBox::new_(
        type, "peer", "",
        into_message_content(std::move(content),
                             MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false}));
    m.direction = MessageDirection::Receive;
    m.sent_status = SentStatus::RECEIVED;
    m.message_uid = std::move(uid);
    m.sender_id = "peer";
    m.message_id = rt.run(t.engine->db_agent().for_host_call().insert_messages({m}, false, false))
                       .value()
                       .at(0)
                       .message_id;
    return m;
  }
  Result<void> begin(MessageBox m) {
    return rt.run(ctx().message_begin_destruct(
        t.engine, std::move(m), [this](MessageBox n) -> asio::awaitable<Result<void>> {
          notices.push_back(std::move(n));
          co_return Result<void>{};
        }));
  }
  // A burn notice received from `peer` in our private conversation, in the
  // login open now; what its handling gives.
  Result<void> notice(std::string peer, std::vector<std::string> uids) {
    BurnNoticeMessage notice;
    notice.burn_message_uid_vec = std::move(uids);
    auto received = MessageBox::new_(ConversationType::Private, std::move(peer), "",
                                     std::move(notice).into_message_content());
    return rt.run(ctx().handle_burn_notice_message(t.engine, received, nullptr));
  }
  bool is_stored(const MessageBox& m) {
    return rt.run(t.engine->db_agent().for_host_call().get_message_by_id(m.message_id))
        .value()
        .has_value();
  }
};

TEST(BurnAfterReading, CountsDownEachTickAndBurnsAtZero) {
  Burning b;
  auto m = b.stored("U5", 5);
  ASSERT_TRUE(b.begin(m));
  testing::wait_until([&] { return b.reports.of("U5").size() >= 5; });
  std::this_thread::sleep_for(kTick * 3);
  EXPECT_EQ(b.reports.of("U5"), (std::vector<std::int32_t>{4, 3, 2, 1, 0}));
  EXPECT_FALSE(b.is_stored(m));
  ASSERT_EQ(b.notices.size(), 1u);
  EXPECT_EQ(b.notices[0].content.content_as<BurnNoticeMessage>()->burn_message_uid_vec,
            std::vector<std::string>{"U5"});
}

TEST(BurnAfterReading, StartAndStopChecks) {
  Burning b;
  auto m = b.stored("U1", 30);
  auto sent = m;
  sent.direction = MessageDirection::Send;
  EXPECT_EQ(b.begin(sent).error(), EngineError::InvalidArgumentMessageDirection);
  EXPECT_EQ(b.begin(b.stored("G1", 30, ConversationType::Group)).error(),
            EngineError::InvalidArgumentConversationType);
  EXPECT_EQ(b.begin(b.stored("N1", 0)).error(), EngineError::InvalidArgumentDestructDuration);
  auto no_uid = m;
  no_uid.message_uid.clear();
  EXPECT_EQ(b.begin(no_uid).error(), EngineError::InvalidArgumentMessageUid);
  EXPECT_EQ(b.rt.run(b.ctx().message_stop_destruct(b.t.engine, m)).error(),
            EngineError::MessageNotDestructing);

  ASSERT_TRUE(b.begin(m));
  EXPECT_EQ(b.begin(m).error(), EngineError::MessageDestructing);
  ASSERT_TRUE(b.rt.run(b.ctx().message_stop_destruct(b.t.engine, m)));
  // Reports queued before the stop may still reach the host.
  std::this_thread::sleep_for(kTick);
  const auto heard = b.reports.of("U1").size();
  std::this_thread::sleep_for(kTick * 3);
  EXPECT_EQ(b.reports.of("U1").size(), heard);
  EXPECT_EQ(b.reports.stopped, std::vector<std::string>{"U1"});
  EXPECT_TRUE(b.is_stored(m));
  // The start time is reset: loading it again resumes nothing.
  EXPECT_EQ(b.rt.run(b.t.engine->db_agent().for_host_call().get_message_by_id(m.message_id))
                .value()
                ->read_time,
            0);
}

TEST(BurnAfterReading, BurnNoticeMidCountdownEndsIt) {
  Burning b;
  auto m = b.stored("U9", 30);
  ASSERT_TRUE(b.begin(m));
  testing::wait_until([&] { return !b.reports.of("U9").empty(); });
  EXPECT_TRUE(b.notice("peer", {"U9", "unknown"}));
  testing::wait_until([&] { return b.reports.of("U9").back() == 0; });
  EXPECT_FALSE(b.is_stored(m));
  const auto heard = b.reports.of("U9");
  std::this_thread::sleep_for(kTick * 3);
  EXPECT_EQ(b.reports.of("U9"), heard);  // no further report, no second delete
  EXPECT_FALSE(b.rt.run(b.ctx().is_destructing(m)));
}

TEST(BurnAfterReading, BurnNoticeFromAnotherConversationIsIgnored) {
  Burning b;
  auto m = b.stored("S1", 30);
  ASSERT_TRUE(b.begin(m));
  EXPECT_TRUE(b.notice("stranger", {"S1"}));
  EXPECT_TRUE(b.is_stored(m));
  EXPECT_TRUE(b.rt.run(b.ctx().is_destructing(m)));
  for (auto remaining : b.reports.of("S1")) EXPECT_GT(remaining, 0);
}

// A countdown that started before the message was loaded: the notice's own
// read rebuilds the message, which resumes its countdown in a task of its
// own; that task must not count (or burn again) the message the notice
// deletes. (A task that gets in before the burn reports the message as
// counting, which it still is then.)
TEST(BurnAfterReading, BurnNoticeResumesNothingForTheMessageItBurns) {
  Burning b;
  auto m = b.stored("S2", 10);
  const std::int64_t now = b.t.engine->env().current_timestamp();
  ASSERT_TRUE(b.rt.run(
      b.t.engine->db_agent().for_host_call().set_message_delete_time(m.message_id, now - 3'000)));
  EXPECT_TRUE(b.notice("peer", {"S2"}));
  EXPECT_FALSE(b.is_stored(m));
  std::this_thread::sleep_for(kTick * 4);
  const auto heard = b.reports.of("S2");
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), 0);
  for (std::size_t i = 0; i + 1 < heard.size(); ++i) EXPECT_EQ(heard[i], 6 - static_cast<int>(i));
  EXPECT_FALSE(b.rt.run(b.ctx().is_destructing(m)));
}

TEST(BurnAfterReading, LoadingResumesOrBurns) {
  Burning b;
  auto resumes = b.stored("R1", 10);
  auto expired = b.stored("R2", 2);
  const std::int64_t now = b.t.engine->env().current_timestamp();
  ASSERT_TRUE(b.rt.run(b.t.engine->db_agent().for_host_call().set_message_delete_time(
      resumes.message_id, now - 3'000)));
  ASSERT_TRUE(b.rt.run(b.t.engine->db_agent().for_host_call().set_message_delete_time(
      expired.message_id, now - 5'000)));
  // Loading rebuilds each message, which resumes its countdown.
  (void)b.rt.run(b.t.engine->db_agent().for_host_call().get_message_by_id(resumes.message_id));
  (void)b.rt.run(b.t.engine->db_agent().for_host_call().get_message_by_id(expired.message_id));
  testing::wait_until(
      [&] { return b.reports.of("R1").size() >= 2 && !b.reports.of("R2").empty(); });
  EXPECT_EQ(b.reports.of("R1")[0], 6);  // 10 - 3, less the loop's first tick
  EXPECT_EQ(b.reports.of("R1")[1], 5);
  EXPECT_EQ(b.reports.of("R2"), std::vector<std::int32_t>{0});
  EXPECT_FALSE(b.is_stored(expired));
}

// A burn whose local delete failed (the store refused it), at the end of
// its countdown or by a burn notice, is not a burn: the failure is recorded
// with the error and a backtrace, a notice's handling gives it, and the host
// does not hear of it. The message is burned when it is next loaded, and
// the host hears that burn once.
TEST(BurnAfterReading, FailedLocalDeleteIsBurnedAgainOnTheNextLoad) {
  for (const bool by_notice : {false, true}) {
    SCOPED_TRACE(by_notice ? "a burn notice" : "the countdown's end");
    Burning b;
    auto& dev_log = test::DevLogRecorder::install();
    auto m = b.stored("F1", by_notice ? 30 : 2);
    auto refusing = b.t.connect();
    ASSERT_TRUE(
        refusing.execute("CREATE TRIGGER keep_f1 BEFORE DELETE ON vlt_message "
                         "WHEN OLD.extra_column5 = 'F1' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    ASSERT_TRUE(b.begin(m));
    if (by_notice) {
      ASSERT_TRUE(testing::wait_until([&] { return !b.reports.of("F1").empty(); }));
      const auto burned = b.notice("peer", {"F1"});
      ASSERT_FALSE(burned);
      EXPECT_EQ(burned.error(), EngineError::DatabaseIOError);
    } else {
      ASSERT_TRUE(testing::wait_until([&] { return !b.rt.run(b.ctx().is_destructing(m)); }));
    }
    int recorded = 0;
    for (const auto& r : dev_log.take()) {
      EXPECT_EQ(r.text.find("burning message"), std::string::npos) << r.text;
      if (r.text.starts_with("Error: DatabaseIOError, ")) ++recorded;
    }
    EXPECT_EQ(recorded, 1);  // the burn's own

    // Loaded again once the store takes the delete, long after the countdown
    // ended.
    ASSERT_TRUE(refusing.execute("DROP TRIGGER keep_f1"));
    const std::int64_t now = b.t.engine->env().current_timestamp();
    ASSERT_TRUE(b.rt.run(b.t.engine->db_agent().for_host_call().set_message_delete_time(
        m.message_id, now - 60'000)));
    ASSERT_TRUE(b.is_stored(m));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (b.is_stored(m) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kTick);
    }
    EXPECT_FALSE(b.is_stored(m));
    // The reports keep their order: the failed burn's would come first.
    ASSERT_TRUE(testing::wait_until([&] { return b.reports.of("F1").back() == 0; }));
    const auto heard = b.reports.of("F1");
    EXPECT_EQ(std::count(heard.begin(), heard.end(), 0), 1);
  }
}

}  // namespace
}  // namespace vlim
