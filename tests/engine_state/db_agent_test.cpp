#include "engine/src/store/db_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/sql/connection.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/vmsp/message/content/delivered_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using test::TestUserDb;

MessageBox received(std::string target, std::string uid, std::int64_t cuid) {
  auto m = test::text_message(std::move(target), "hi");
  m.direction = MessageDirection::Receive;
  m.sent_status = SentStatus::RECEIVED;
  m.message_uid = std::move(uid);
  m.message_cuid = cuid;
  m.sent_time = 1'700'000'000'000 + cuid;
  return m;
}

bool recorded(test::DevLogRecorder& log, std::string_view text) {
  for (const auto& r : log.take()) {
    if (r.text.find(text) != std::string::npos) return true;
  }
  return false;
}

std::int64_t count_rows(TestUserDb& t, std::string_view table) {
  auto conn = t.connect();
  return conn.query_one<std::int64_t>("SELECT count(*) FROM `" + std::string(table) + "`").value();
}

TEST(DbAgent, WithoutAnOpenDatabaseEveryOperationSaysSo) {
  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt(4);
  TestUserDb t;
  DbAgent& agent = t.engine->db_agent();
  auto& dev_log = test::DevLogRecorder::install();
  EXPECT_FALSE(rt.run(agent.get_user_id()));
  EXPECT_EQ(rt.run(agent.for_host_call().get_message_by_uid("U")).error(),
            EngineError::DatabaseNotOpened);
  EXPECT_EQ(rt.run(agent.for_host_call().set_sent_status(1, SentStatus::SENT)).error(),
            EngineError::DatabaseNotOpened);
  EXPECT_TRUE(recorded(dev_log, "Error: DatabaseNotOpened"));
  // The settings version fails without a record; an empty delivery list is
  // no statement at all.
  EXPECT_EQ(rt.run(agent.for_host_call().get_user_setting_version()).error(),
            EngineError::DatabaseNotOpened);
  EXPECT_FALSE(recorded(dev_log, "Error: DatabaseNotOpened"));
  EXPECT_TRUE(rt.run(agent.for_host_call().set_message_deliver_time("p", "", {})));
  EXPECT_TRUE(recorded(dev_log, "deliver_infos is empty"));
  rt.run(agent.close());
  rt.run(agent.close());
}

TEST(DbAgent, OpeningRepairsUnansweredSendsAndSwitchesUsers) {
  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt(4);
  TestUserDb t;
  // A previous run left one send under way and one answered.
  auto pending = t.run(t.db().insert_message(test::text_message("peer", "a"))).value();
  auto answered = t.run(t.db().insert_message(test::text_message("peer", "b"))).value();
  ASSERT_TRUE(t.run(t.db().set_sent_status(pending, SentStatus::SENDING)));
  ASSERT_TRUE(t.run(t.db().set_sent_status(answered, SentStatus::SENDING)));
  ASSERT_TRUE(t.run(t.db().set_sent_status(answered, SentStatus::SENT)));
  {
    auto conn = t.connect();  // the journal may list a send that has been answered
    conn.execute("INSERT OR IGNORE INTO `vlt_message_tmp` (`msgid`) VALUES (?)", answered).value();
  }
  t.close();

  DbAgent& agent = t.engine->db_agent();
  const auto user = t.options().user_id;
  ASSERT_TRUE(rt.run(agent.try_open(t.engine, t.app_folder().string(), user)));
  EXPECT_EQ(rt.run(agent.get_user_id()), user);
  EXPECT_EQ(rt.run(agent.for_host_call().get_message_by_id(pending)).value()->sent_status,
            SentStatus::FAILED);
  EXPECT_EQ(rt.run(agent.for_host_call().get_message_by_id(answered)).value()->sent_status,
            SentStatus::SENT);
  EXPECT_EQ(count_rows(t, "vlt_message_tmp"), 0);

  // The same user again: nothing is reopened.
  ASSERT_TRUE(rt.run(agent.try_open(t.engine, t.app_folder().string(), user)));
  EXPECT_TRUE(t.logs().wait_for("P-db_open-S", user));

  // Another user: that user's (empty) database.
  ASSERT_TRUE(rt.run(agent.try_open(t.engine, t.app_folder().string(), "other")));
  EXPECT_EQ(rt.run(agent.get_user_id()), "other");
  EXPECT_FALSE(rt.run(agent.for_host_call().get_message_by_id(pending)).value());

  // A user id that cannot name a folder fails and keeps what was open.
  auto refused = rt.run(agent.try_open(t.engine, t.app_folder().string(), "../x"));
  EXPECT_EQ(refused.error(), EngineError::DatabaseOpenFailed);
  // The record names the error's kind, not its debug text.
  EXPECT_TRUE(t.logs().wait_for("P-connect_error-S", R"({"error":"OpenFailed"})"));
  EXPECT_EQ(rt.run(agent.get_user_id()), "other");

  rt.run(agent.close());
  EXPECT_FALSE(rt.run(agent.get_user_id()));
  // The task starts again for the next open.
  ASSERT_TRUE(rt.run(agent.try_open(t.engine, t.app_folder().string(), user)));
  EXPECT_TRUE(rt.run(agent.for_host_call().get_message_by_id(pending)).value());
  rt.run(agent.close());
}

TEST(DbAgent, ReceivedMessageIsStoredOnce) {
  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt(4);
  TestUserDb t;
  DbAgent& agent = t.engine->db_agent();
  ASSERT_TRUE(rt.run(agent.try_open(t.engine, t.app_folder().string(), t.options().user_id)));
  auto conversation = Conversation::new_with_conv_identifier(ConversationType::Private, "peer", "");
  auto first = rt.run(agent.for_host_call().insert_message_and_conversation(
      received("peer", "U1", 1), conversation, false));
  ASSERT_TRUE(first);
  EXPECT_TRUE(
      rt.run(agent.for_host_call().is_conversation_exist(ConversationType::Private, "peer", ""))
          .value());
  // Stored already, by server uid or by client id: the stored id, no row.
  EXPECT_EQ(rt.run(agent.for_host_call().insert_message_and_conversation(received("peer", "U1", 99),
                                                                         conversation, false)),
            *first);
  EXPECT_EQ(rt.run(agent.for_host_call().insert_message_and_conversation(received("peer", "", 1),
                                                                         conversation, false)),
            *first);
  EXPECT_EQ(count_rows(t, "vlt_message"), 1);
  auto second = rt.run(agent.for_host_call().insert_message_and_conversation(
      received("peer", "U2", 2), conversation, false));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  rt.run(agent.close());
}

// Generations of the database task: a close() lands while the task takes a
// job, and a job handed in right after it runs on a new task. Nothing but a
// close() cuts a job short: the new job is never stopped by what the task
// before it still does (each task has its own stop slot). Jobs wait for a
// gate, shut while the test holds its write side.
TEST(DbThread, ACloseStopsOnlyTheJobsOfItsOwnGeneration) {
  testing::Runtime rt(4);
  DbThread thread;
  using Job = UniqueFunction<asio::awaitable<DbResult<void>>()>;
  auto gated = [](std::shared_ptr<AsyncRwLock<>> gate) -> Job {
    return [gate]() -> asio::awaitable<DbResult<void>> {
      (void)co_await gate->read();
      co_return DbResult<void>{};
    };
  };
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    // An idle task, waiting for its next job.
    ASSERT_TRUE(rt.run(thread.submit<void>(
        []() -> asio::awaitable<DbResult<void>> { co_return DbResult<void>{}; })));
    auto gate = std::make_shared<AsyncRwLock<>>();
    std::optional<AsyncWriteGuard<>> shut = rt.run(gate->write());
    auto before = rt.start(thread.submit<void>(gated(gate)));
    std::this_thread::sleep_for(std::chrono::microseconds(40 * (round % 10)));
    rt.run(thread.close());
    auto after = rt.start(thread.submit<void>(gated(gate)));
    shut.reset();
    ASSERT_EQ(before.wait_for(std::chrono::seconds(60)), std::future_status::ready) << round;
    ASSERT_EQ(after.wait_for(std::chrono::seconds(60)), std::future_status::ready) << round;
    // Cut by the close, or handed in after it.
    const auto first = before.get();
    if (!first) EXPECT_EQ(first.error().kind, DbError::Kind::DatabaseThreadError) << round;
    const auto second = after.get();
    EXPECT_TRUE(second) << round << " " << second.error();
  }
  rt.run(thread.close());
}

// close() while the database task runs the open, or the repair that follows
// it: the job already on the blocking pool is never cut off from outside
// (that ended the process), and each caller is answered once: the open by
// success or DatabaseThreadError, an open whose repair was cut by success.
TEST(DbAgent, CloseDuringTheOpenOrTheRepairAnswersEachCallerOnce) {
  // The runtime outlives the database's blocking pool: a job cut off by a
  // close finishes alone and reports to the runtime, also after the test's
  // last step.
  testing::Runtime rt(4);
  // Plain files: the key derivation of an encrypted open would make the
  // rounds slow, and the race is the same.
  TestUserDb t({.encrypted = false});
  DbAgent& agent = t.engine->db_agent();
  const std::string folder = t.app_folder().string();
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const bool during_repair = round % 2 == 1;
    auto open = rt.start(agent.try_open(t.engine, folder, "u"));
    if (during_repair) {
      // The open has stored the database: the repair is queued or running.
      while (!rt.run(agent.get_user_id()) &&
             open.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        std::this_thread::yield();
      }
    } else {
      // Cut in at varied points of the open.
      std::this_thread::sleep_for(std::chrono::microseconds(150 * (round % 12)));
    }
    rt.run(agent.close());
    ASSERT_EQ(open.wait_for(std::chrono::seconds(60)), std::future_status::ready) << round;
    auto opened = open.get();
    if (during_repair) {
      EXPECT_TRUE(opened) << round << " " << opened.error();
    } else if (!opened) {
      EXPECT_EQ(opened.error(), EngineError::DatabaseThreadError) << round;
    }
    // Nothing the open did survives the close.
    rt.run(agent.close());
    EXPECT_FALSE(rt.run(agent.get_user_id())) << round;
  }
  // The agent works on afterwards.
  ASSERT_TRUE(rt.run(agent.try_open(t.engine, folder, "u")));
  EXPECT_EQ(rt.run(agent.get_user_id()), "u");
  rt.run(agent.close());
}

// Operations from several tasks while the open database changes users: each
// completes exactly once, and every write lands in one database whole.
TEST(DbAgent, ConcurrentOperationsDuringUserChanges) {
  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt(4);
  TestUserDb t;
  DbAgent& agent = t.engine->db_agent();
  const std::string folder = t.app_folder().string();
  ASSERT_TRUE(rt.run(agent.try_open(t.engine, folder, "alice")));
  constexpr int kTasks = 6;
  constexpr int kPerTask = 20;
  std::atomic<int> completed{0};
  std::atomic<int> stored{0};
  std::atomic<int> not_open{0};
  rt.run([](std::shared_ptr<EngineContext> engine, std::string folder, std::atomic<int>& completed,
            std::atomic<int>& stored, std::atomic<int>& not_open) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int task = 0; task < kTasks; ++task) {
      asio::co_spawn(
          ex,
          [](std::shared_ptr<EngineContext> engine, int task, std::atomic<int>& completed,
             std::atomic<int>& stored, std::atomic<int>& not_open) -> asio::awaitable<void> {
            for (int i = 0; i < kPerTask; ++i) {
              auto conversation =
                  Conversation::new_with_conv_identifier(ConversationType::Private, "peer", "");
              const int n = task * kPerTask + i + 1;
              auto r = co_await engine->db_agent().for_host_call().insert_message_and_conversation(
                  received("peer", "U" + std::to_string(n), n), conversation, false);
              completed.fetch_add(1);
              if (r) {
                stored.fetch_add(1);
              } else if (r.error() == EngineError::DatabaseNotOpened) {
                not_open.fetch_add(1);
              }
            }
          }(engine, task, completed, stored, not_open),
          asio::detached);
    }
    for (const char* user : {"bob", "alice", "carol"}) {
      auto opened = co_await engine->db_agent().try_open(engine, folder, user);
      EXPECT_TRUE(opened);
    }
    co_await engine->db_agent().close();
  }(t.engine, folder, completed, stored, not_open));
  EXPECT_EQ(completed.load(), kTasks * kPerTask);
  EXPECT_EQ(stored.load() + not_open.load(), kTasks * kPerTask);
  // Every stored message is in exactly one user's file.
  std::int64_t rows = 0;
  for (const char* user : {"alice", "bob", "carol"}) {
    auto options = t.options();
    options.user_id = user;
    options.folder = t.app_folder().parent_path();
    TestUserDb reader(options);
    rows += count_rows(reader, "vlt_message");
  }
  EXPECT_EQ(rows, stored.load());
}

}  // namespace
}  // namespace vlim
