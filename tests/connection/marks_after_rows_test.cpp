// A pull's mark (a sync time, a version, a pull time, the newest stored
// account) moves only once the rows it covers are stored. For each pull
// that keeps one, its answer comes while the user's logout waits for a
// running statement of the user's, or while the user's disk is full: the
// mark stays, nothing of the answer is stored or told, a caller hears 30001
// or the write's error; and the next pull, which asks from the mark (after
// the disk is freed, or in the user's next login), brings the rows once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/cmp/answer.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "engine/src/vmsp/request/chatroom/room_request.h"
#include "engine/src/vmsp/request/conversation/conversation_setting.h"
#include "tests/offline_pull/pull_support.h"
#include "tests/support/full_disk.h"
#include "tests/support/gate.h"
#include "tests/support/heard.h"

namespace vlim::test {
namespace {

namespace asio = boost::asio;

// Every mark the seed stores, and the time of what the answers bring.
constexpr std::int64_t kMark = 1'700'000'000'000;
constexpr std::int64_t kChange = kMark + 500'000;
constexpr const char* kPeer = "peer";
constexpr const char* kRoom = "room";
constexpr const char* kFriend = "friend";
constexpr std::int32_t kLevel = 5;

Bytes bytes_of(const google::protobuf::MessageLite& message) {
  const std::string text = message.SerializeAsString();
  return Bytes(text.begin(), text.end());
}

// What the user's files (and the room's in-memory pull time) hold that an
// answer could change.
struct State {
  std::int64_t status_sync = 0;
  bool pinned = false;
  std::int32_t level = 0;
  std::int64_t setting_sync = 0;
  std::int64_t settings = 0;  // rows "OffMsgDur" = "7"
  std::int64_t kv_version = 0;
  std::int64_t kvs = 0;  // rows k = v
  std::int64_t room_pull_time = 0;
  std::int64_t room_messages = 0;
  std::int64_t friend_conversations = 0;
  std::int64_t friend_messages = 0;
  std::optional<LatestPublicService> newest_account;
  std::int64_t accounts = 0;
  std::uint64_t room_stay = 0;

  bool operator==(const State& o) const {
    const auto account = [](const State& s) {
      return s.newest_account ? std::make_tuple(s.newest_account->id, s.newest_account->time)
                              : std::make_tuple(std::string(), std::int64_t{0});
    };
    return std::tie(status_sync, pinned, level, setting_sync, settings, kv_version, kvs,
                    room_pull_time, room_messages, friend_conversations, friend_messages, accounts,
                    room_stay) == std::tie(o.status_sync, o.pinned, o.level, o.setting_sync,
                                           o.settings, o.kv_version, o.kvs, o.room_pull_time,
                                           o.room_messages, o.friend_conversations,
                                           o.friend_messages, o.accounts, o.room_stay) &&
           account(*this) == account(o);
  }
  friend void PrintTo(const State& s, std::ostream* os) {
    *os << "{status sync " << s.status_sync << ", pinned " << s.pinned << ", level " << s.level
        << ", setting sync " << s.setting_sync << ", settings " << s.settings << ", kv version "
        << s.kv_version << ", kvs " << s.kvs << ", room pull time " << s.room_pull_time
        << ", room messages " << s.room_messages << ", friend " << s.friend_conversations << "/"
        << s.friend_messages << ", accounts " << s.accounts << " newest "
        << (s.newest_account ? s.newest_account->time : 0) << "}";
  }
};

// What the caller of a request heard.
using CallerHeard = Heard<EngineError>;

// A request asked from the marks of a state, and the server's answer to it.
struct Asked {
  std::unique_ptr<Request> request;
  Bytes body;
  bool has_caller = false;
};

// The server's conversation status after the other device's pin and mute
// (and the user's own, which it took at kChange): all of it for a pull from
// before kChange, nothing newer after.
Bytes status_from(std::int64_t sync_time) {
  pb::PbPullConversationStatusResponse answer;
  answer.set_sync_time(std::max(sync_time, kChange));
  if (sync_time < kChange) {
    pb::PbConversationStatus& status = *answer.add_conversation_status_vec();
    status.set_conversation_type(1);
    status.set_target_id(kPeer);
    pb::PbConversationStatusChangeItem& pin = *status.add_change_item_list();
    pin.set_changed_type(2);
    pin.set_changed_value("1");
    pin.set_time(kChange);
    pb::PbConversationStatusChangeItem& mute = *status.add_change_item_list();
    mute.set_changed_type(1);
    mute.set_changed_value(std::to_string(kLevel));
  }
  return bytes_of(answer);
}

Asked status_pull(const RequestBuilder& b, const State& at) {
  return {b.build_pull_conversation_status(at.status_sync).request, status_from(at.status_sync)};
}

// A pin or mute the server takes at the stored sync time: its answer is the
// new sync time.
Bytes taken() {
  pb::PbPullConversationStatusResponse answer;
  answer.set_sync_time(kChange);
  return bytes_of(answer);
}

ConversationSettingRequest::Callback caller(std::shared_ptr<CallerHeard> heard) {
  return [heard](Result<std::vector<ConversationIdentifier>> result) {
    heard->add(result ? EngineError(EngineError::Success) : result.error());
  };
}

const std::vector<ConversationIdentifier> kPeerOnly{
    ConversationIdentifier::new_(ConversationType::Private, kPeer, "")};

pb::PbMessage room_message(std::string uid, std::int64_t time) {
  pb::PbMessage m = pulled(std::move(uid), time);
  m.set_conversation_type(4);
  m.set_target_id(kRoom);
  return m;
}

struct Kind {
  const char* name;
  // The pull from the marks of `at`; for a pin or mute, the change itself.
  std::function<Asked(const RequestBuilder&, const State& at, std::shared_ptr<CallerHeard>)> ask;
  // What brings the rows again: for a pin or mute the status pull; the same
  // pull when none.
  std::function<Asked(const RequestBuilder&, const State& at)> again;
  // How many times the rows of the answer are stored, and where its mark
  // stands (none for a pull that keeps no mark of its own).
  std::function<std::int64_t(const State&)> rows;
  std::function<std::int64_t(const State&)> mark;
  // The listener calls that storing them makes.
  int told = 0;
};

void PrintTo(const Kind& kind, std::ostream* os) {
  *os << kind.name;
}

const std::vector<Kind>& kinds() {
  static const auto* const all = new std::vector<Kind>{
      {"ConversationStatusPull",
       [](const RequestBuilder& b, const State& at, std::shared_ptr<CallerHeard>) {
         return status_pull(b, at);
       },
       nullptr, [](const State& s) -> std::int64_t { return s.pinned && s.level == kLevel; },
       [](const State& s) { return s.status_sync; }, 1},
      {"Pin",
       [](const RequestBuilder& b, const State& at, std::shared_ptr<CallerHeard> heard) {
         return Asked{b.build_pin_conversations(kPeerOnly, true, true, false, at.status_sync,
                                                caller(std::move(heard)))
                          .request,
                      taken(), true};
       },
       status_pull, [](const State& s) -> std::int64_t { return s.pinned; },
       [](const State& s) { return s.status_sync; }, 1},
      {"Mute",
       [](const RequestBuilder& b, const State& at, std::shared_ptr<CallerHeard> heard) {
         return Asked{
             b.build_mute_conversations(kPeerOnly, *PushNotificationMuteLevel::from_i32(kLevel),
                                        at.status_sync, caller(std::move(heard)))
                 .request,
             taken(), true};
       },
       status_pull, [](const State& s) -> std::int64_t { return s.level == kLevel; },
       [](const State& s) { return s.status_sync; }, 1},
      {"UserSettingsPull",
       [](const RequestBuilder& b, const State& at, std::shared_ptr<CallerHeard>) {
         pb::PbUserSettingResponse answer;
         answer.set_version(std::max(at.setting_sync, kChange));
         if (at.setting_sync < kChange) {
           pb::PbUserSetting& item = *answer.add_items();
           item.set_target_id("");
           item.set_conv_type(1);
           item.set_key("OffMsgDur");
           item.set_value("7");
           item.set_version(kChange);
           item.set_status(1);
         }
         return Asked{b.build_pull_user_settings(at.setting_sync, false).request, bytes_of(answer)};
       },
       nullptr, [](const State& s) { return s.settings; },
       [](const State& s) { return s.setting_sync; }, 0},
      {"ChatroomKvSync",
       [](const RequestBuilder& b, const State& at, std::shared_ptr<CallerHeard>) {
         pb::PbChatroomGetKvResponse answer;
         answer.set_version(std::max(at.kv_version, kChange));
         if (at.kv_version < kChange) {
           pb::PbChatroomKvInfo& entry = *answer.add_kv_vec();
           entry.set_key("k");
           entry.set_value("v");
           entry.set_version(kChange);
         }
         VmspQuery query = b.build_sync_chatroom_kv(kRoom, at.kv_version, false);
         bind_room_stay(query, at.room_stay);
         return Asked{std::move(query.request), bytes_of(answer)};
       },
       nullptr, [](const State& s) { return s.kvs; }, [](const State& s) { return s.kv_version; },
       1},
      {"ChatroomPull",
       [](const RequestBuilder& b, const State& at, std::shared_ptr<CallerHeard>) {
         std::vector<pb::PbMessage> batch;
         if (at.room_pull_time < kChange) batch.push_back(room_message("room-1", kChange));
         return Asked{
             b.build_pull_chatroom_msg(kRoom, at.room_pull_time, 10).request,
             bytes_of(page_of(std::move(batch), std::max(at.room_pull_time, kChange), true))};
       },
       nullptr, [](const State& s) { return s.room_messages; },
       [](const State& s) { return s.room_pull_time; }, 1},
      {"RemoteConversations",
       [](const RequestBuilder& b, const State&, std::shared_ptr<CallerHeard>) {
         pb::PbPullRemoteConversationsResponse answer;
         pb::PbRemoteConversation& record = *answer.add_conv_vec();
         record.set_conv_type(1);
         record.set_target_id(kFriend);
         *record.mutable_message() = pulled("remote-1", kChange);
         answer.set_is_end(1);
         return Asked{b.build_pull_remote_conversation(1, 1, kMark, 1).request, bytes_of(answer)};
       },
       nullptr, [](const State& s) { return s.friend_conversations == 1 ? s.friend_messages : 0; },
       nullptr, 0},
      {"PublicServices",
       [](const RequestBuilder& b, const State& at, std::shared_ptr<CallerHeard>) {
         pb::PbPullPublicServiceResponse answer;
         const bool newer = !at.newest_account || at.newest_account->time < kChange;
         answer.set_is_changed(newer ? 1 : 0);
         if (newer) {
           pb::PbPublicServiceInfo& info = *answer.add_info_vec();
           info.set_id("svc");
           info.set_name("a service");
           info.set_conv_type("mc");  // an app account
           info.set_time(kChange);
         }
         return Asked{b.build_pull_public_service(at.newest_account).request, bytes_of(answer)};
       },
       nullptr, [](const State& s) { return s.accounts; },
       [](const State& s) { return s.newest_account ? s.newest_account->time : 0; }, 0},
  };
  return *all;
}

enum class Failure : std::uint8_t { LogoutDuringAStatement, FullDisk };

void PrintTo(Failure failure, std::ostream* os) {
  *os << (failure == Failure::FullDisk ? "FullDisk" : "LogoutDuringAStatement");
}

asio::awaitable<DbResult<std::int64_t>> count_rows(const DbSqlite& db, std::string sql) {
  auto conn = db.pool()->get();
  if (!conn) co_return std::int64_t{-1};
  co_return (*conn)->query_one<std::int64_t>(sql).value_or(-1);
}

// A statement of `login` that runs until `gate` opens.
asio::awaitable<DbResult<bool>> held_statement(std::shared_ptr<EngineContext> engine,
                                               std::shared_ptr<Gate> gate) {
  co_await run_blocking(engine->blocking(), [gate] { gate->pass(); });
  co_return true;
}

asio::awaitable<void> hold_statement(std::shared_ptr<EngineContext> engine,
                                     std::shared_ptr<UserLogin> login, std::shared_ptr<Gate> gate) {
  DbOps::Statement<bool> held = [engine, gate](const DbSqlite&) {
    return held_statement(engine, gate);
  };
  // A logout that cuts its login's running statements short cuts it too.
  auto ran = co_await engine->db_agent().of(std::move(login)).run<bool>(std::move(held));
  EXPECT_TRUE(ran || ran.error() == EngineError::ConnectionClosed) << ran.error().name();
}

// The logout as the host's disconnect makes it.
asio::awaitable<void> log_out_task(std::shared_ptr<EngineContext> engine) {
  auto left = co_await engine->db_agent().leave();
  co_await engine->user_store().close();
  co_await engine->db_agent().close_left(std::move(left));
}

class MarksAfterRows : public ::testing::TestWithParam<std::tuple<Kind, Failure>>,
                       public PullFixture {
 protected:
  MarksAfterRows() {
    // The settings pull that a conversation list starts goes unanswered:
    // only the answers of the table write.
    fx.server.on_query("pullUS", Answer{.silent = true});
    auto& status = fx.engine->status_manager();
    fx.runtime.run(status.set_conv_status_listener(
        [told = told_](std::vector<ConversationStatusChangeItem>) { ++*told; }));
    fx.runtime.run(status.set_chatroom_kv_changed_listener(
        [told = told_](std::string, std::vector<ChatroomKvInfo>) { ++*told; }));
  }

  // The user's next login: its files opened again.
  void log_in() {
    fx.runtime.run([](std::shared_ptr<EngineContext> e,
                      std::filesystem::path folder) -> asio::awaitable<void> {
      auto opened =
          co_await e->db_agent().try_open(e, app_store_folder(e->engine_config()), "test-user");
      EXPECT_TRUE(opened) << opened.error().name();
      auto kv = co_await e->user_store().try_open(folder, co_await e->db_agent().login());
      EXPECT_TRUE(kv) << kv.error().name();
    }(fx.engine, user_folder()));
  }

  void seed() {
    fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
      UserStore& store = e->user_store();
      EXPECT_TRUE(co_await store.set_conversation_status_sync_time(kMark));
      EXPECT_TRUE(co_await store.set_user_setting_sync_time(kMark));
      DbOps db = e->db_agent().for_host_call();
      EXPECT_TRUE(co_await db.insert_conversation(ConversationType::Private, kPeer, "", kMark, 0,
                                                  "", 0, 0, 0, 0, 0));
      EXPECT_TRUE(co_await db.chatroom_sync_all_kvs(kRoom, {}, kMark));
      (void)co_await e->set_chatroom_status(kRoom, ChatroomStatus::joining());
      (void)co_await e->set_chatroom_status(
          kRoom, ChatroomStatus::joined(ChatroomJoinedInfo::from_answer(1, 2, 0, 0)));
      co_await e->chatroom_context().set_pull_time(kRoom, kMark);
    }(fx.engine));
  }

  State state() {
    State s;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, State& out) -> asio::awaitable<void> {
      UserStore& store = e->user_store();
      out.status_sync = (co_await store.get_conversation_status_sync_time()).value_or(-1);
      out.setting_sync = (co_await store.get_user_setting_sync_time()).value_or(-1);
      DbOps db = e->db_agent().for_host_call();
      out.pinned = (co_await db.get_conversation_pin_status(ConversationType::Private, kPeer, ""))
                       .value_or(false);
      if (auto level =
              co_await db.get_conversation_mute_level(ConversationType::Private, kPeer, "")) {
        out.level = level->to_i32();
      }
      out.kv_version = (co_await db.chatroom_get_kv_version_by_id(kRoom)).value_or(-1);
      if (auto newest = co_await db.get_latest_public_service({7}); newest && *newest) {
        out.newest_account =
            LatestPublicService{(*newest)->target_id, (*newest)->update_time.value_or(0)};
      }
      ChatroomContext& rooms = e->chatroom_context();
      out.room_pull_time = co_await rooms.get_pull_time(kRoom);
      out.room_stay = co_await rooms.get_stay(kRoom);
    }(fx.engine, s));
    s.settings = count("vlt_setting WHERE key = 'OffMsgDur' AND value = '7'");
    s.kvs = count("vlt_status WHERE key = 'k' AND value = 'v'");
    s.room_messages = count("vlt_message WHERE extra_column5 = 'room-1'");
    s.friend_conversations = count("vlt_conversation WHERE target_id = 'friend'");
    s.friend_messages = count("vlt_message WHERE extra_column5 = 'remote-1'");
    s.accounts = count("vlt_user WHERE user_id = 'svc'");
    return s;
  }

  // The rows of `rows_where` ("table WHERE condition") in the open
  // database; -1 when they cannot be counted.
  std::int64_t count(std::string rows_where) {
    std::int64_t out = -1;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::string sql,
                      std::int64_t& n) -> asio::awaitable<void> {
      DbOps::Statement<std::int64_t> read = [sql = std::move(sql)](const DbSqlite& db) {
        return count_rows(db, sql);
      };
      n = (co_await e->db_agent().for_host_call().run<std::int64_t>(std::move(read))).value_or(-1);
    }(fx.engine, "SELECT COUNT(*) FROM " + std::move(rows_where), out));
    return out;
  }

  void answer(Asked asked) {
    asked.request->bind_login(fx.login());
    fx.runtime.run(answer_request(fx.engine, std::move(asked.request), EngineError::Success,
                                  kChange, {}, std::move(asked.body)));
  }

  // The answer comes while the logout waits for a statement of the login
  // that asked, which runs until the answer has gone as far as it can.
  void answer_during_the_logout(Asked asked) {
    auto login = fx.login();
    asked.request->bind_login(login);
    auto gate = std::make_shared<Gate>();
    auto held = asio::co_spawn(fx.runtime.executor(), hold_statement(fx.engine, login, gate),
                               asio::use_future);
    ASSERT_TRUE(gate->wait_entered());
    // The logout, then the answer, on a context this thread runs: once it
    // has run everything ready, the logout waits for the held statement and
    // the answer waits for what comes after it.
    asio::io_context here;
    auto work = asio::make_work_guard(here);
    auto logout = asio::co_spawn(here, log_out_task(fx.engine), asio::use_future);
    auto answered =
        asio::co_spawn(here,
                       answer_request(fx.engine, std::move(asked.request), EngineError::Success,
                                      kChange, {}, std::move(asked.body)),
                       asio::use_future);
    here.poll();
    gate->open();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    const auto ready = [](auto& done) {
      return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // The held statement ends on the engine's runtime once it is cut or the
    // gate opens, not necessarily before the logout returns.
    while (!(ready(logout) && ready(answered) && ready(held)) &&
           std::chrono::steady_clock::now() < deadline) {
      here.run_one_for(std::chrono::milliseconds(50));
    }
    for (auto* done : {&held, &logout, &answered}) {
      ASSERT_EQ(done->wait_for(std::chrono::seconds(0)), std::future_status::ready);
      done->get();
    }
    work.reset();
    here.poll();
  }

  int told() const { return *told_ + static_cast<int>(reports->heard().size()); }

 private:
  std::shared_ptr<std::atomic<int>> told_ = std::make_shared<std::atomic<int>>(0);
};

TEST_P(MarksAfterRows, TheMarkStaysAndTheNextPullBringsTheRowsOnce) {
  const auto& [kind, failure] = GetParam();
  seed();
  const State seeded = state();
  auto heard = std::make_shared<CallerHeard>();
  Asked asked = kind.ask(fx.engine->request_builder, seeded, heard);
  const bool has_caller = asked.has_caller;

  std::optional<FullDisk> disk;
  if (failure == Failure::FullDisk) {
    disk.emplace(user_folder());
    answer(std::move(asked));
  } else {
    answer_during_the_logout(std::move(asked));
    log_in();
  }
  const EngineError expected =
      failure == Failure::FullDisk ? EngineError::DatabaseIOError : EngineError::ConnectionClosed;
  if (has_caller) EXPECT_EQ(heard->items(), std::vector<EngineError>{expected});
  EXPECT_EQ(state(), seeded) << "the answer changed the user's files";
  EXPECT_EQ(told(), 0) << "a listener heard of rows the store does not hold";
  if (disk) disk->free_space();

  // The next pull asks from the mark where it stands.
  const State before = state();
  answer(kind.again ? kind.again(fx.engine->request_builder, before)
                    : kind.ask(fx.engine->request_builder, before, heard));
  const State after = state();
  EXPECT_EQ(kind.rows(after), 1) << "the rows, stored once";
  if (kind.mark) EXPECT_EQ(kind.mark(after), kChange);
  EXPECT_EQ(told(), kind.told);
  EXPECT_TRUE(fx.server.no_errors());
}

INSTANTIATE_TEST_SUITE_P(Pulls, MarksAfterRows,
                         ::testing::Combine(::testing::ValuesIn(kinds()),
                                            ::testing::Values(Failure::LogoutDuringAStatement,
                                                              Failure::FullDisk)),
                         [](const auto& info) {
                           std::ostringstream name;
                           name << std::get<0>(info.param).name;
                           PrintTo(std::get<1>(info.param), &name);
                           return name.str();
                         });

}  // namespace
}  // namespace vlim::test
