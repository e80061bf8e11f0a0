// A logout ends its login at one moment for all the login's files, and cuts
// the login's long work instead of waiting for it. User A's statement is
// held inside the store (a trigger on A's own connection that runs until
// the test lets it go, and that a cut stops like any long statement):
//   - a page being stored when the logout comes is rolled back, its caller
//     hears 30001, and the logout returns without the hold ever being let
//     go; a page stored before the logout stays whole;
//   - while the logout waits for a statement it keeps (the outcome of a
//     send, which it does not cut), an answer of A's writes neither its
//     mark into A's key/value file nor its rows into A's database;
//   - while such a statement keeps A's file open after the logout, user
//     B's database opens all the same; A's own next open waits for the
//     close alone, not for the move of A's log into the file, and never
//     opens the file beside the connection still writing it.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sql/connection.h"
#include "common/sql/pool.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/cmp/answer.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/protobuf/conversation_bodies.h"
#include "tests/connection/login_answers.h"
#include "tests/offline_pull/pull_support.h"
#include "tests/support/store_hold.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test::logout_cuts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace login_answers;

constexpr std::int64_t kATime = 1'700'000'000'000;

const std::vector<std::string> kPageUids{"a-page-1", "a-page-2", "a-page-3"};

class LogoutCuts : public ::testing::Test, public PullFixture {
 protected:
  explicit LogoutCuts(Timeouts timeouts = test_timeouts()) : PullFixture(timeouts) {
    fx.server.on_query("pullUS", Answer{.silent = true});
    log_out_now();
  }

  bool install(StoreHold& hold, std::string event) {
    bool done = false;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, StoreHold& h, std::string ev,
                      bool& out) -> asio::awaitable<void> {
      out = co_await h.install(std::move(e), std::move(ev));
    }(fx.engine, hold, std::move(event), done));
    return done;
  }

  // `task` under way on the runtime; ready once it has returned.
  std::future<void> under_way(asio::awaitable<void> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    asio::co_spawn(
        fx.runtime.executor(),
        [](asio::awaitable<void> t,
           std::shared_ptr<std::promise<void>> d) -> asio::awaitable<void> {
          co_await std::move(t);
          d->set_value();
        }(std::move(task), done),
        asio::detached);
    return ended;
  }

  static asio::awaitable<void> log_in_task(std::shared_ptr<EngineContext> e, std::string user,
                                           std::shared_ptr<UserLogin>& out) {
    const std::string folder = app_store_folder(e->engine_config());
    auto opened = co_await e->db_agent().try_open(e, folder, user);
    EXPECT_TRUE(opened) << opened.error().name();
    out = co_await e->db_agent().login();
    auto kv = co_await e->user_store().try_open(std::filesystem::path(folder) / user, out);
    EXPECT_TRUE(kv) << kv.error().name();
  }
  std::shared_ptr<UserLogin> log_in(const std::string& user) {
    std::shared_ptr<UserLogin> login;
    fx.runtime.run(log_in_task(fx.engine, user, login));
    return login;
  }
  // The open of `user`'s database, and what it gave.
  Result<void> open_database(const std::string& user) {
    Result<void> opened;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::string u,
                      Result<void>& out) -> asio::awaitable<void> {
      out = co_await e->db_agent().try_open(e, app_store_folder(e->engine_config()), std::move(u));
    }(fx.engine, user, opened));
    return opened;
  }

  static asio::awaitable<void> log_out_task(std::shared_ptr<EngineContext> e) {
    auto left = co_await e->db_agent().leave();
    co_await e->user_store().close();
    co_await e->db_agent().close_left(std::move(left));
  }
  void log_out_now() { fx.runtime.run(log_out_task(fx.engine)); }

  // The logout as the host's disconnect makes it, under way on the runtime.
  std::future<void> log_out() { return under_way(log_out_task(fx.engine)); }

  // An answer of A's handed to its request, under way on the runtime.
  std::future<void> answer(std::unique_ptr<Request> request, Bytes body) {
    return under_way(answer_request(fx.engine, std::move(request), EngineError::Success,
                                    kAnswerTime / 1000, {}, std::move(body)));
  }

  // A's own text, stored SENDING as a send of A's stores it; its row id.
  std::int64_t own_sending_text() {
    std::int64_t id = 0;
    fx.runtime.run([](std::shared_ptr<EngineContext> e,
                      std::int64_t& out) -> asio::awaitable<void> {
      MessageBox text = co_await MessageBox::from_pb(e, own_text("a-own", kATime), kATime, false);
      auto stored = co_await e->db_agent().for_host_call().insert_message_and_conversation(
          text,
          Conversation::new_with_conv_identifier(text.conv_type, text.target_id, text.channel_id),
          false);
      out = stored.value_or(0);
      // Stored as the user's own sent text, whatever its conversion made it.
      auto own = co_await e->db_agent().for_host_call().run<bool>(
          [id = out](const DbSqlite& db) -> asio::awaitable<DbResult<bool>> {
            auto conn = db.pool()->get();
            co_return conn && (*conn)
                                  ->execute(
                                      "UPDATE vlt_message SET message_direction = 0, "
                                      "send_status = 10, category_id = 1, target_id = 'peer', "
                                      "channel_id = '' WHERE id = ?1",
                                      id)
                                  .has_value();
          });
      EXPECT_TRUE(own.value_or(false));
    }(fx.engine, id));
    return id;
  }

  // The outcome write of A's send `id` (FAILED), under way on the runtime.
  std::future<void> send_outcome(std::shared_ptr<UserLogin> login, std::int64_t id) {
    return under_way([](std::shared_ptr<EngineContext> e, std::shared_ptr<UserLogin> l,
                        std::int64_t row) -> asio::awaitable<void> {
      (void)co_await e->db_agent().set_own_sent_status(l, ConversationType::Private, kPeer, "", row,
                                                       SentStatus::FAILED);
    }(fx.engine, std::move(login), id));
  }

  // A logged in with a text of its own stored SENDING (row `id`), then
  // logged out while the outcome write of that text, held inside A's store
  // by `hold`, keeps A's file open: the write and the close of A's file both
  // under way. Going, it lets the hold go and waits for both, so that
  // neither outlives the hold it runs into, whatever the test asserted.
  struct HeldLogout {
    std::shared_ptr<UserLogin> a;
    std::int64_t id = 0;
    StoreHold hold;
    std::future<void> outcome;
    std::future<void> closed;

    HeldLogout() = default;
    HeldLogout(const HeldLogout&) = delete;
    HeldLogout& operator=(const HeldLogout&) = delete;
    ~HeldLogout() { let_go(); }
    // Lets the hold go; the write and the close have ended on return.
    void let_go() {
      hold.release();
      if (outcome.valid()) outcome.wait();
      if (closed.valid()) closed.wait();
    }
  };
  // False, with the step that failed said, when it could not be made.
  bool log_out_holding(HeldLogout& out) {
    out.a = log_in(kUserA);
    if (!out.a) {
      ADD_FAILURE() << "A did not log in";
      return false;
    }
    out.id = own_sending_text();
    if (out.id <= 0 || !install(out.hold, "BEFORE UPDATE ON vlt_message")) {
      ADD_FAILURE() << "no held text of A's";
      return false;
    }
    fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await e->db_agent().leave());
      co_await e->user_store().close();
    }(fx.engine));
    out.outcome = send_outcome(out.a, out.id);
    if (!out.hold.wait_entered()) {
      ADD_FAILURE() << "the outcome write did not come to the hold";
      return false;
    }
    out.closed = under_way(fx.engine->db_agent().close_left(out.a));
    return true;
  }
  // The open database holds row `id`, FAILED.
  void expect_failed_row(std::int64_t id) {
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::int64_t row) -> asio::awaitable<void> {
      auto found = co_await e->db_agent().for_host_call().get_message_by_id(row);
      EXPECT_TRUE(found && *found);
      if (found && *found) EXPECT_EQ((*found)->sent_status, SentStatus::FAILED);
    }(fx.engine, id));
  }

  std::unique_ptr<Request> history_request(const std::shared_ptr<Heard>& heard) {
    auto request = fx.engine->request_builder
                       .build_pull_history_message(ConversationType::Private, kPeer, "", 0, 20, 0,
                                                   false, catcher(heard))
                       .request;
    return request;
  }
  static Bytes history_page() {
    return bytes_of(
        page_of({own_text(kPageUids[0], kAnswerTime), pulled(kPageUids[1], kAnswerTime + 1),
                 pulled(kPageUids[2], kAnswerTime + 2)},
                kAnswerTime + 3, true));
  }

  // What the open files hold of the answers: the page's rows, the status
  // sync time, the peer's pin; and whether the database is sound.
  struct Held {
    std::vector<std::string> page_rows;
    std::int64_t status_sync_time = -1;
    bool peer_pinned = false;
    std::string integrity;
  };
  Held held_now() {
    Held out;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, Held& o) -> asio::awaitable<void> {
      DbOps db = e->db_agent().for_host_call();
      for (const auto& uid : kPageUids) {
        if (auto found = co_await db.get_message_by_uid(uid); found && *found) {
          o.page_rows.push_back(uid);
        }
      }
      o.status_sync_time =
          (co_await e->user_store().get_conversation_status_sync_time()).value_or(-1);
      o.peer_pinned =
          (co_await db.get_conversation_pin_status(ConversationType::Private, kPeer, ""))
              .value_or(false);
      auto check = co_await db.run<std::string>(
          [](const DbSqlite& d) -> asio::awaitable<DbResult<std::string>> {
            auto conn = d.pool()->get();
            if (!conn) co_return std::string("no connection");
            co_return (*conn)->query_one<std::string>("PRAGMA integrity_check").value_or("failed");
          });
      o.integrity = check.value_or("failed");
    }(fx.engine, out));
    return out;
  }
};

// The page is held inside its transaction, its first row written; the
// logout neither waits for it nor lets it finish: the hold is never let go
// before the logout has returned.
TEST_F(LogoutCuts, APageBeingStoredIsRolledBackAndToldTheLogoutsEnd) {
  auto a = log_in(kUserA);
  ASSERT_TRUE(a);
  auto heard = std::make_shared<Heard>();
  std::future<void> answered;
  {
    StoreHold hold;
    ASSERT_TRUE(install(hold, "AFTER INSERT ON vlt_message"));
    auto request = history_request(heard);
    request->bind_login(a);
    answered = answer(std::move(request), history_page());
    ASSERT_TRUE(hold.wait_entered());
    auto logout = log_out();
    const bool ended = logout.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the logout waited for the page being stored";
    if (!ended) hold.release();
    logout.wait();
    // The hold's function is called until the page has ended.
    answered.wait();
  }
  EXPECT_EQ(heard->all(), std::vector<EngineError>{EngineError::ConnectionClosed});

  log_in(kUserA);
  const Held after = held_now();
  EXPECT_TRUE(after.page_rows.empty()) << after.page_rows.size() << " rows of the page kept";
  EXPECT_EQ(after.integrity, "ok");
}

// The same page stored before the logout is told 0 and stays whole.
TEST_F(LogoutCuts, APageStoredBeforeTheLogoutStaysWhole) {
  auto a = log_in(kUserA);
  ASSERT_TRUE(a);
  auto heard = std::make_shared<Heard>();
  auto request = history_request(heard);
  request->bind_login(a);
  answer(std::move(request), history_page()).wait();
  log_out_now();
  EXPECT_EQ(heard->all(), std::vector<EngineError>{EngineError::Success});
  log_in(kUserA);
  const Held after = held_now();
  EXPECT_EQ(after.page_rows, kPageUids);
  EXPECT_EQ(after.integrity, "ok");
}

// The logout keeps the outcome of a send: it waits for that statement. An
// answer that comes meanwhile belongs to a login that has ended: neither
// its sync time nor its pin lands, in either file, and a caller hears
// 30001.
TEST_F(LogoutCuts, AnAnswerWhileTheLogoutWaitsWritesNeitherItsMarkNorItsRows) {
  struct Kind {
    const char* name;
    bool has_caller;
  };
  for (const Kind kind : {Kind{"ConversationStatus", false}, Kind{"Pin", true}}) {
    SCOPED_TRACE(kind.name);
    auto a = log_in(kUserA);
    ASSERT_TRUE(a);
    // A's sync time, and A's own text whose send outcome the logout will
    // wait for.
    fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await e->user_store().set_conversation_status_sync_time(kATime));
    }(fx.engine));
    const std::int64_t id = own_sending_text();
    ASSERT_GT(id, 0);
    const Held before = held_now();

    auto heard = std::make_shared<Heard>();
    std::future<void> outcome;
    {
      StoreHold hold;
      ASSERT_TRUE(install(hold, "BEFORE UPDATE ON vlt_message"));
      outcome = send_outcome(a, id);
      ASSERT_TRUE(hold.wait_entered());
      auto logout = log_out();
      // The logout is under way: its login has ended, or, where the end
      // comes only after the wait, it waits.
      const auto until = std::chrono::steady_clock::now() + 1s;
      while (!a->has_ended() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_NE(logout.wait_for(0s), std::future_status::ready);

      std::unique_ptr<Request> request =
          kind.has_caller
              ? fx.engine->request_builder
                    .build_pin_conversations(
                        {ConversationIdentifier::new_(ConversationType::Private, kPeer, "")}, true,
                        true, false, 0, catcher(heard))
                    .request
              : fx.engine->request_builder.build_pull_conversation_status(kATime).request;
      request->bind_login(a);
      auto answered = answer(std::move(request), bytes_of(status_answer()));
      // Where the answer's rows would wait behind the logout, they are let
      // go with the hold.
      (void)answered.wait_for(2s);
      hold.release();
      answered.wait();
      logout.wait();
      outcome.wait();
    }
    if (kind.has_caller) {
      EXPECT_EQ(heard->all(), std::vector<EngineError>{EngineError::ConnectionClosed});
    }
    log_in(kUserA);
    const Held after = held_now();
    EXPECT_EQ(after.status_sync_time, before.status_sync_time);
    EXPECT_FALSE(after.peer_pinned);
    EXPECT_EQ(after.integrity, "ok");
    log_out_now();
  }
}

// The size of the write-ahead log beside `user`'s file; 0 when none is.
std::uintmax_t log_size(const std::shared_ptr<EngineContext>& engine, const std::string& user) {
  const auto folder = std::filesystem::path(app_store_folder(engine->engine_config())) / user;
  std::uintmax_t size = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("storage") && name.ends_with("-wal")) size = entry.file_size();
  }
  return size;
}

// What a logout leaves open for the outcomes of its sends holds no other
// user's open: B's database opens while an outcome write of A's, held
// inside A's store, still keeps A's file open; A's file then closes, its
// log moved into it. A's own open waits for that close, and for the close
// alone: it stops the move of the log, which a large log would make long,
// and finds the log beside the file, every row in it.
TEST_F(LogoutCuts, TheNextOpenWaitsAtMostForTheCloseOfItsOwnFile) {
  for (const bool same_user : {false, true}) {
    SCOPED_TRACE(same_user ? "A again" : "B");
    HeldLogout held;
    ASSERT_TRUE(log_out_holding(held));
    {
      std::shared_ptr<UserLogin> next;
      auto opened = under_way(log_in_task(fx.engine, same_user ? kUserA : kUserB, next));
      if (!same_user) {
        // Bounded only so that a failing run ends.
        EXPECT_EQ(opened.wait_for(30s), std::future_status::ready)
            << "B's open waited for the close of A's file";
      } else {
        EXPECT_NE(opened.wait_for(0s), std::future_status::ready) << "A's open did not wait";
      }
      EXPECT_NE(held.closed.wait_for(0s), std::future_status::ready) << "A's file closed early";
      held.let_go();
      opened.wait();
      ASSERT_TRUE(next);
      EXPECT_NE(next, held.a);
    }
    if (same_user) {
      EXPECT_GT(log_size(fx.engine, kUserA), 0u) << "A's open waited for the move of A's log";
    } else {
      EXPECT_EQ(log_size(fx.engine, kUserA), 0u) << "A's log was left beside the file";
      log_out_now();
      log_in(kUserA);
    }
    const Held after = held_now();
    EXPECT_EQ(after.integrity, "ok");
    expect_failed_row(held.id);
    log_out_now();
  }
}

// Its open's wait for that close has a bound (twice the request time-out,
// short here): past it, with the outcome write of A's still held inside
// A's store, A's open is refused (34302), never opening A's file a second
// time beside the connection still writing it; once the write has ended
// and the file closed, A opens it, the write's outcome in it.
class ShortOpenWait : public LogoutCuts {
 protected:
  ShortOpenWait() : LogoutCuts(short_request()) {}
  static Timeouts short_request() {
    Timeouts t = test_timeouts();
    t.request = Millis{500};
    return t;
  }
};

TEST_F(ShortOpenWait, TheSameUsersOpenNeverOpensItsFileBesideOneStillWriting) {
  HeldLogout held;
  ASSERT_TRUE(log_out_holding(held));
  const auto opened = open_database(kUserA);
  EXPECT_FALSE(opened) << "A's file was opened beside the connection still writing it";
  if (!opened) EXPECT_EQ(opened.error(), EngineError::DatabaseOpenFailed) << opened.error().name();
  EXPECT_NE(held.closed.wait_for(0s), std::future_status::ready) << "A's file closed early";
  held.let_go();
  auto next = log_in(kUserA);
  ASSERT_TRUE(next);
  EXPECT_NE(next, held.a);
  EXPECT_EQ(held_now().integrity, "ok");
  expect_failed_row(held.id);
  log_out_now();
}

}  // namespace
}  // namespace vlim::test::logout_cuts
