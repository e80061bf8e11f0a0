// Work asked in a login is answered in that login, or not at all. User A
// asks; A logs out and user B logs in (B's store numbers its rows as A's
// does); then A's answer comes. Whatever the request, the answer writes
// nothing anywhere: not into B's database, not into B's key/value file and
// its pull cursors, not into A's files either (A's cursors stay below what
// the answer brought, so A's next pull brings it again); and a caller hears
// 30001. The same holds for what A's link pushes once A's login has ended.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/cmp/answer.h"
#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/cmp/publish_handler.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/protobuf/conversation_bodies.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "tests/connection/login_answers.h"
#include "tests/offline_pull/pull_support.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test {
namespace {

namespace asio = boost::asio;
using namespace login_answers;

// B's cursors and sync times.
constexpr std::int64_t kBTime = 1'700'000'000'000;

// A's question, the server's answer to it, and whether it has a caller.
struct Asked {
  std::unique_ptr<Request> request;
  Bytes body;
  bool has_caller = true;
};

struct Kind {
  const char* name;
  std::function<Asked(const RequestBuilder&, std::shared_ptr<Heard>)> ask;
};

void PrintTo(const Kind& kind, std::ostream* os) {
  *os << kind.name;
}

const std::vector<Kind>& kinds() {
  static const auto* const all = new std::vector<Kind>{
      {"HistoryPage",
       [](const RequestBuilder& b, std::shared_ptr<Heard> heard) {
         return Asked{b.build_pull_history_message(ConversationType::Private, kPeer, "", 0, 20, 0,
                                                   false, catcher(heard))
                          .request,
                      bytes_of(page_of({own_text("a-history-1", kAnswerTime),
                                        pulled("a-history-2", kAnswerTime + 1)},
                                       kAnswerTime + 2, true))};
       }},
      {"OfflinePullPage",
       [](const RequestBuilder& b, std::shared_ptr<Heard>) {
         return Asked{b.build_pull_message(0, 0, 0).request,
                      bytes_of(page_of({pulled("a-pull-1", kAnswerTime)}, kAnswerTime + 1, true,
                                       kAnswerTime + 1)),
                      false};
       }},
      {"ConversationStatus",
       [](const RequestBuilder& b, std::shared_ptr<Heard>) {
         return Asked{b.build_pull_conversation_status(0).request, bytes_of(status_answer()),
                      false};
       }},
      {"Pin",
       [](const RequestBuilder& b, std::shared_ptr<Heard> heard) {
         return Asked{b.build_pin_conversations(
                           {ConversationIdentifier::new_(ConversationType::Private, kPeer, "")},
                           true, true, false, 0, catcher(heard))
                          .request,
                      bytes_of(status_answer())};
       }},
      {"RemoteDeleteWithLocal",
       [](const RequestBuilder& b, std::shared_ptr<Heard> heard) {
         // Names B's row by its id (A's store numbers its rows alike).
         MessageBox named =
             MessageBox::new_(ConversationType::Private, kPeer, "", MessageBox::default_content());
         named.message_id = 1;
         named.message_uid = "b-1";
         named.sent_time = kBTime;
         return Asked{b.build_delete_remote_message(ConversationType::Private, kPeer, "", {named},
                                                    true, catcher(heard))
                          .request,
                      {}};
       }},
      {"PushSetting",
       [](const RequestBuilder& b, std::shared_ptr<Heard> heard) {
         pb::PbSetPushSettingResponse answer;
         answer.set_recv_time(kAnswerTime);
         answer.set_is_polling(false);
         return Asked{
             b.build_push_setting(PushSettingKind::Receive, true, 0, catcher(heard)).request,
             bytes_of(answer)};
       }},
      {"UserSettings",
       [](const RequestBuilder& b, std::shared_ptr<Heard>) {
         pb::PbUserSettingResponse answer;
         answer.set_version(kAnswerTime);
         pb::PbUserSetting& item = *answer.add_items();
         item.set_target_id("");
         item.set_conv_type(1);
         item.set_key("OffMsgDur");
         item.set_value("7");
         item.set_version(kAnswerTime);
         item.set_status(1);
         return Asked{b.build_pull_user_settings(0, false).request, bytes_of(answer), false};
       }},
      {"PublicServices",
       [](const RequestBuilder& b, std::shared_ptr<Heard>) {
         pb::PbPullPublicServiceResponse answer;
         answer.set_is_changed(1);
         pb::PbPublicServiceInfo& info = *answer.add_info_vec();
         info.set_id("a-service");
         info.set_name("A's service");
         info.set_conv_type("mc");  // an app account
         info.set_time(kAnswerTime);
         return Asked{b.build_pull_public_service(std::nullopt).request, bytes_of(answer), false};
       }},
      {"RemoteConversations",
       [](const RequestBuilder& b, std::shared_ptr<Heard>) {
         pb::PbPullRemoteConversationsResponse answer;
         pb::PbRemoteConversation& record = *answer.add_conv_vec();
         record.set_conv_type(1);
         record.set_target_id("a-friend");
         *record.mutable_message() = pulled("a-remote-1", kAnswerTime);
         answer.set_is_end(1);
         return Asked{b.build_pull_remote_conversation(1, 1, 0, 0).request, bytes_of(answer),
                      false};
       }},
      {"ReadReceiptReaders",
       [](const RequestBuilder& b, std::shared_ptr<Heard> heard) {
         pb::PbGetReadV2ReadersResponse answer;
         answer.set_total_count(3);
         pb::PbReadV2ReaderInfo& reader = *answer.add_reader_info_vec();
         reader.set_user_id("someone");
         reader.set_read_time(kAnswerTime);
         return Asked{b.build_get_read_v2_readers("group", "", "b-1", catcher(heard)).request,
                      bytes_of(answer)};
       }},
  };
  return *all;
}

// What B's files hold that an answer of A's could change.
struct BState {
  std::int64_t send_time = 0;
  std::int64_t recv_time = 0;
  std::int64_t broadcast_time = 0;
  std::int64_t status_sync_time = 0;
  std::int64_t setting_sync_time = 0;
  bool held = false;
  std::string row_1;  // uid and content of row 1
  std::vector<std::string> uids;
  bool peer_pinned = false;
  std::size_t conversations = 0;
  std::size_t public_services = 0;
  std::optional<std::string> setting;

  bool operator==(const BState&) const = default;
  friend void PrintTo(const BState& s, std::ostream* os) {
    *os << "{cursors " << s.send_time << "/" << s.recv_time << "/" << s.broadcast_time << ", syncs "
        << s.status_sync_time << "/" << s.setting_sync_time << ", held " << s.held << ", row 1 \""
        << s.row_1 << "\", answer rows " << s.uids.size() << ", peer pinned " << s.peer_pinned
        << ", conversations " << s.conversations << ", public services " << s.public_services
        << ", setting " << s.setting.value_or("none") << "}";
  }
};

class AnswersOfTheirLogin : public ::testing::Test, public PullFixture {
 protected:
  AnswersOfTheirLogin() {
    // The fixture's own user stays out of it: A and B log in as a connect's
    // answer opens their files. The settings pull a conversation list starts
    // goes unanswered, so that only the table's answers write.
    fx.server.on_query("pullUS", Answer{.silent = true});
    log_out();
  }

  std::filesystem::path user_folder(const std::string& user) const {
    return std::filesystem::path(app_store_folder(fx.engine->engine_config())) / user;
  }

  std::shared_ptr<UserLogin> log_in(const std::string& user) {
    std::shared_ptr<UserLogin> login;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::string u, std::filesystem::path folder,
                      std::shared_ptr<UserLogin>& out) -> asio::awaitable<void> {
      auto opened = co_await e->db_agent().try_open(e, app_store_folder(e->engine_config()), u);
      EXPECT_TRUE(opened) << opened.error().name();
      out = co_await e->db_agent().login();
      auto kv = co_await e->user_store().try_open(folder, out);
      EXPECT_TRUE(kv) << kv.error().name();
    }(fx.engine, user, user_folder(user), login));
    return login;
  }

  // The logout as the host's disconnect makes it.
  void log_out() {
    fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
      auto left = co_await e->db_agent().leave();
      co_await e->user_store().close();
      co_await e->db_agent().close_left(std::move(left));
    }(fx.engine));
  }

  // B's store as a later test reads it: one stored text (row 1), its
  // cursors and sync times at kBTime.
  void seed_b() {
    fx.runtime.run([](std::shared_ptr<EngineContext> e) -> asio::awaitable<void> {
      MessageBox text = co_await MessageBox::from_pb(e, pulled("b-1", kBTime), kBTime, false);
      auto conversation =
          Conversation::new_with_conv_identifier(text.conv_type, text.target_id, text.channel_id);
      conversation.last_time = kBTime;
      auto id = co_await e->db_agent().for_host_call().insert_message_and_conversation(
          text, conversation, false);
      EXPECT_EQ(id.value_or(0), 1);
      UserStore& store = e->user_store();
      EXPECT_TRUE(co_await store.set_pull_message_send_time(kBTime));
      EXPECT_TRUE(co_await store.set_pull_message_recv_time(kBTime));
      EXPECT_TRUE(co_await store.set_pull_message_broadcast_time(kBTime));
      EXPECT_TRUE(co_await store.set_user_setting_sync_time(kBTime));
      EXPECT_TRUE(co_await store.set_conversation_status_sync_time(kBTime));
    }(fx.engine));
  }

  BState state_of_open_files(const std::vector<std::string>& uids) {
    BState s;
    fx.runtime.run([](std::shared_ptr<EngineContext> e, std::vector<std::string> wanted,
                      BState& out) -> asio::awaitable<void> {
      UserStore& store = e->user_store();
      out.send_time = (co_await store.get_pull_message_send_time()).value_or(-1);
      out.recv_time = (co_await store.get_pull_message_recv_time()).value_or(-1);
      out.broadcast_time = (co_await store.get_pull_message_broadcast_time()).value_or(-1);
      out.status_sync_time = (co_await store.get_conversation_status_sync_time()).value_or(-1);
      out.setting_sync_time = (co_await store.get_user_setting_sync_time()).value_or(-1);
      out.held = co_await store.has_held_pull_message_times();
      DbOps db = e->db_agent().for_host_call();
      if (auto row = co_await db.get_message_by_id(1); row && *row) {
        out.row_1 = (*row)->message_uid + " " + (*row)->content.content().encode().value_or("");
      }
      for (const auto& uid : wanted) {
        if (auto found = co_await db.get_message_by_uid(uid); found && *found) {
          out.uids.push_back(uid);
        }
      }
      out.peer_pinned =
          (co_await db.get_conversation_pin_status(ConversationType::Private, kPeer, ""))
              .value_or(false);
      out.conversations =
          (co_await db.get_conversations_by_types({ConversationType::Private}, std::nullopt, false,
                                                  std::nullopt, std::nullopt, std::nullopt, {}))
              .value_or(DbOps::Entries{})
              .size();
      out.public_services =
          (co_await db.get_all_public_services()).value_or(std::vector<TableUser>{}).size();
      out.setting = (co_await db.get_user_setting("", 1, "OffMsgDur")).value_or(std::nullopt);
    }(fx.engine, uids, s));
    return s;
  }
};

const std::vector<std::string> kAnswerUids{"a-history-1", "a-history-2", "a-pull-1", "a-remote-1"};

class AnswerAfterTheLogout : public AnswersOfTheirLogin,
                             public ::testing::WithParamInterface<Kind> {};

TEST_P(AnswerAfterTheLogout, WritesNothingAnywhereAndItsCallerHears30001) {
  const Kind& kind = GetParam();
  auto a = log_in(kUserA);
  ASSERT_TRUE(a);
  const BState a_before = state_of_open_files(kAnswerUids);
  auto heard = std::make_shared<Heard>();
  Asked asked = kind.ask(fx.engine->request_builder, heard);
  // Asked in A's login, as a request handed to A's link is.
  asked.request->bind_login(a);
  log_out();
  auto b = log_in(kUserB);
  ASSERT_TRUE(b);
  seed_b();
  const BState b_before = state_of_open_files(kAnswerUids);

  fx.runtime.run(answer_request(fx.engine, std::move(asked.request), EngineError::Success,
                                kAnswerTime / 1000, {}, std::move(asked.body)));

  EXPECT_EQ(state_of_open_files(kAnswerUids), b_before) << "B's files changed";
  if (asked.has_caller) {
    EXPECT_EQ(heard->all(), std::vector<EngineError>{EngineError::ConnectionClosed});
  }
  // A's files took nothing either: A's next pull asks from where A was.
  log_out();
  log_in(kUserA);
  EXPECT_EQ(state_of_open_files(kAnswerUids), a_before) << "A's files changed";
}

INSTANTIATE_TEST_SUITE_P(Kinds, AnswerAfterTheLogout, ::testing::ValuesIn(kinds()),
                         [](const auto& info) { return std::string(info.param.name); });

// The same answers in the login that asked write there: the table's checks
// see what an answer writes.
TEST_F(AnswersOfTheirLogin, AnAnswerInItsOwnLoginWritesThere) {
  auto a = log_in(kUserA);
  ASSERT_TRUE(a);
  const BState before = state_of_open_files(kAnswerUids);
  for (const Kind& kind : kinds()) {
    auto heard = std::make_shared<Heard>();
    Asked asked = kind.ask(fx.engine->request_builder, heard);
    asked.request->bind_login(a);
    fx.runtime.run(answer_request(fx.engine, std::move(asked.request), EngineError::Success,
                                  kAnswerTime / 1000, {}, std::move(asked.body)));
    if (asked.has_caller) {
      EXPECT_EQ(heard->all().size(), 1u) << kind.name;
    }
  }
  const BState after = state_of_open_files(kAnswerUids);
  EXPECT_EQ(after.uids, kAnswerUids);
  EXPECT_EQ(after.recv_time, kAnswerTime);
  EXPECT_EQ(after.status_sync_time, kAnswerTime);
  EXPECT_EQ(after.setting_sync_time, kAnswerTime);
  EXPECT_TRUE(after.peer_pinned);
  EXPECT_EQ(after.public_services, 1u);
  EXPECT_NE(after, before);
}

// A's link pushes once A's login has ended: a text, and a notice that
// more waits on the server. Nothing of it reaches B's files or A's, and no
// pull starts for either.
TEST_F(AnswersOfTheirLogin, APushOfAnEndedLoginWritesNothingAndStartsNoPull) {
  auto a = log_in(kUserA);
  ASSERT_TRUE(a);
  a->pull().offline_finished = true;
  const BState a_before = state_of_open_files(kAnswerUids);
  auto tables =
      std::make_shared<CmpTables>(fx.engine, fx.runtime.executor(), fx.runtime.executor());
  tables->set_login(a);
  log_out();
  auto b = log_in(kUserB);
  ASSERT_TRUE(b);
  b->pull().offline_finished = true;
  seed_b();
  const BState b_before = state_of_open_files(kAnswerUids);
  const std::size_t pulls_before = peer.requests().size();

  pb::PbMessage text = pulled("a-pull-1", kAnswerTime);
  text.set_attr_status(1);
  pb::PbRequestNotifyPullMessage notice;
  notice.set_notify_type(1);
  notice.set_ntf_time(kAnswerTime + 10);
  const std::vector<std::pair<std::string, Bytes>> pushes{{"s_msg", bytes_of(text)},
                                                          {"s_ntf", bytes_of(notice)}};
  for (const auto& [topic, body] : pushes) {
    VmspPublish publish;
    publish.topic = topic;
    publish.header.qos = VmspQos::QosAtMostOnce;
    publish.body = body;
    fx.runtime.run(publish_handler::handle_publish(fx.engine, std::move(publish),
                                                   RepostCache(tables, tables->new_generation())));
  }

  EXPECT_EQ(state_of_open_files(kAnswerUids), b_before) << "B's files changed";
  // A pull the notice started would reach the server on the live link.
  EXPECT_FALSE(peer.wait_requests(pulls_before + 1, Millis(300))) << "a pull started";
  log_out();
  log_in(kUserA);
  EXPECT_EQ(state_of_open_files(kAnswerUids), a_before) << "A's files changed";
}

}  // namespace
}  // namespace vlim::test
