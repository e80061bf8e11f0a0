// The received-command dispatch with its typing, burn, delivery, intercept
// and log-command branches, on an engine with a real encrypted user
// database, recording listeners and, for log commands, a real log database.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/sql/connection.h"
#include "common/sql/migration.h"
#include "engine/src/destruct/destruct_context.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/message/block_message_info.h"
#include "engine/src/vmsp/message/content/block_message.h"
#include "engine/src/vmsp/message/content/burn_notice_message.h"
#include "engine/src/vmsp/message/content/delivered_message.h"
#include "engine/src/vmsp/message/content/log_cmd_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "engine/src/vmsp/message/message_box.h"
#include "logger/src/log/db_log.h"
#include "logger/src/log/logger.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/http_test_server.h"
#include "tests/support/no_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/typing_reports.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSent = 1'700'000'000'000;
constexpr const char* kSystemAccount = "sys-account-015";  // 15 characters

// The developer records written since the last call.
std::vector<std::string> dev_records(test::DevLogRecorder& recorder) {
  std::vector<std::string> out;
  for (auto& r : recorder.take()) out.push_back(std::move(r.text));
  return out;
}
bool has_record(const std::vector<std::string>& records, std::string_view text) {
  for (const auto& r : records) {
    if (r.find(text) != std::string::npos) return true;
  }
  return false;
}

struct EngineOptions {
  std::string system_account;
  std::shared_ptr<logging::DBLog> log_db;
  std::string app_key = "commands-app";
};

// An engine of a Linux host with the built-in content kinds; its user
// database opens on request, as user "me".
struct CommandEngine {
  explicit CommandEngine(EngineOptions options = {}) {
    auto logger = std::make_shared<logging::Logger>("test-session", options.log_db);
    EngineConfig config;
    config.builder_param.app_key = options.app_key;
    config.builder_param.platform = Platform::Linux;
    config.builder_param.device_manufacturer = "Acme";
    config.builder_param.device_model = "Box";
    config.builder_param.os_version = "12";
    config.sdk_version = "0.17.1";
    config.device_id =
        std::make_shared<AsyncMutex<std::optional<std::string>>>(std::string("dev-1"));
    config.store_path = (dir.path() / "store").string();
    config.db_encrypted = true;
    config.system_account_id = std::move(options.system_account);
    engine = std::make_shared<EngineContext>(std::move(logger),
                                             InnerMessageContentRegister::support_message_type(),
                                             std::move(config), Timeouts{});
    rt.run(engine->typing_manager()->set_typing_status_listener(typing.listener()));
  }
  ~CommandEngine() {
    if (opened) rt.run(engine->db_agent().close());
  }

  void open() {
    ASSERT_TRUE(rt.run(engine->db_agent().try_open(engine, (dir.path() / "app").string(), "me")));
    opened = true;
  }

  Result<void> dispatch(const MessageBox& message) {
    return rt.run(MessageHandler::handle_receive_cmd_message(message, engine));
  }

  // Stores a text message of a conversation with `target` (burned after
  // reading when it has a burn duration).
  MessageBox store(std::string uid, MessageDirection direction, std::string target,
                   SentStatus status = SentStatus::SENT,
                   ConversationType type = ConversationType::Private,
                   std::optional<std::int32_t> burn_duration = std::nullopt,
                   std::string channel = "") {
    TextMessage content;
    content.content = "hello";
    if (burn_duration) content.base_info = BaseInfo{.burn_duration = burn_duration};
    auto m = MessageBox::new_(
        type, target, std::move(channel),
        into_message_content(std::move(content),
                             MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false}));
    m.direction = direction;
    m.sender_id = direction == MessageDirection::Send ? "me" : target;
    m.sent_status = status;
    m.sent_time = kSent;
    m.message_uid = std::move(uid);
    return rt.run(engine->db_agent().for_host_call().insert_messages({m}, false, false))
        .value()
        .at(0);
  }
  std::optional<MessageBox> stored(const std::string& uid) {
    return rt.run(engine->db_agent().for_host_call().get_message_by_uid(uid)).value();
  }

  test::TempDir dir;
  test::TypingReports typing;
  // What the runtime's tasks touch is declared before it: its threads stop
  // first.
  testing::Runtime rt{2};
  std::shared_ptr<EngineContext> engine;
  bool opened = false;
};

// A content of a built-in kind under its own name.
template <class Kind>
MessageContent boxed(Kind content) {
  return into_message_content(std::move(content), Kind::get_msg_type());
}

// A command message of the private conversation with `from`.
MessageBox command(MessageContent content, std::string from = "peer",
                   ConversationType type = ConversationType::Private) {
  auto m = MessageBox::new_(type, from, "", std::move(content));
  m.direction = MessageDirection::Receive;
  m.sender_id = std::move(from);
  m.sent_time = kSent;
  return m;
}

MessageBox typing_status(std::string from, std::string target = "group-1") {
  TypingStatusMessage content;
  content.object_name = "VL:TxtMsg";
  auto m = command(std::move(content).into_message_content(), std::move(target),
                   ConversationType::Group);
  m.sender_id = std::move(from);
  // Only the content's name picks the branch, never the box's own.
  m.object_name = "VL:TxtMsg";
  return m;
}

TEST(CommandDispatch, NamesOutsideTheTableReachNoBranch) {
  CommandEngine e;
  // A typing status under names that only resemble the typing name, and
  // under a name of another kind: success, and no typing report.
  for (const char* name :
       {"vl:typsts", "VL:TypSts ", "VL:Typ", "VL:chrmKVNotiMsg", "App:Custom", ""}) {
    TypingStatusMessage content;
    content.object_name = "VL:TxtMsg";
    auto m = command(into_message_content(
        std::move(content), MessageType{name, MessageFlag::Status, false, true, false}));
    EXPECT_TRUE(e.dispatch(m)) << name;
  }
  EXPECT_EQ(e.typing.size(), 0u);
}

TEST(CommandDispatch, TypingStatusesOfAGroup) {
  CommandEngine e;
  e.open();
  // The user's own status is not reported.
  ASSERT_TRUE(e.dispatch(typing_status("me")));
  EXPECT_EQ(e.typing.size(), 0u);

  // A's task runs with the engine's 6 s; B's, started after the change,
  // with 1 s, and it ends A's.
  ASSERT_TRUE(e.dispatch(typing_status("A")));
  ASSERT_TRUE(e.rt.run(e.engine->typing_manager()->set_typing_status_disappear_interval(1000)));
  // B's interval starts after this instant, but can start before its report
  // reaches the listener: the interval is measured from here.
  const auto b_handed_over = std::chrono::steady_clock::now();
  ASSERT_TRUE(e.dispatch(typing_status("B")));
  ASSERT_TRUE(e.typing.wait_size(3));
  // A stays listed while nothing else arrives.
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard lock(e.typing.mutex);
    ASSERT_EQ(e.typing.calls.size(), 3u);
    EXPECT_EQ(e.typing.calls[0], std::vector<std::string>{"A"});
    EXPECT_EQ(e.typing.calls[1], (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(e.typing.calls[2], std::vector<std::string>{"A"});
    EXPECT_GE(e.typing.at[2] - b_handed_over, 1000ms);
  }

  // A's next status replaces A's; when it disappears the list is empty, and
  // the next status starts a list of its own.
  ASSERT_TRUE(e.dispatch(typing_status("A")));
  ASSERT_TRUE(e.typing.wait_size(5));
  ASSERT_TRUE(e.dispatch(typing_status("B")));
  ASSERT_TRUE(e.typing.wait_size(6));
  std::lock_guard lock(e.typing.mutex);
  EXPECT_EQ(e.typing.calls[3], std::vector<std::string>{"A"});
  EXPECT_TRUE(e.typing.calls[4].empty());
  EXPECT_EQ(e.typing.calls[5], std::vector<std::string>{"B"});
}

TEST(CommandDispatch, TypingWithoutADatabaseOrWithAnotherContent) {
  CommandEngine e;
  // No database open: no own user to leave out.
  ASSERT_TRUE(e.dispatch(typing_status("me")));
  ASSERT_TRUE(e.typing.wait_size(1));
  // Another content under the typing name says nothing about typing.
  auto other = command(into_message_content(
      TextMessage{}, MessageType{"VL:TypSts", MessageFlag::Status, false, true, false}));
  EXPECT_TRUE(e.dispatch(other));
  EXPECT_EQ(e.typing.size(), 1u);
}

// A notice burns only burn-after-reading messages of its own conversation:
// the user's ordinary texts, another member's ordinary group text and a
// burn message of another conversation stay (each named one kept with a
// warning record).
TEST(CommandDispatch, BurnNoticeBurnsOnlyBurnMessagesOfItsConversation) {
  CommandEngine e;
  e.open();
  std::mutex mutex;
  std::vector<std::pair<std::string, std::int32_t>> burned;
  e.rt.run(e.engine->destruct_context().set_destructing_listener(
      [&](MessageBox m, std::int32_t remaining) {
        std::lock_guard lock(mutex);
        burned.emplace_back(m.message_uid, remaining);
      }));
  struct Warned {
    std::mutex mutex;
    std::vector<std::string> uids;  // of the warning records, in order
    std::size_t size() {
      std::lock_guard lock(mutex);
      return uids.size();
    }
  };
  auto warned = std::make_shared<Warned>();
  e.engine->logger->set_log_listener([warned](logging::LogInfo info) {
    if (info.tag != "P-burn_notice-S" || info.level != logging::kLevelWarn) return;
    const auto at = info.content.find("\"uid\":\"");
    std::lock_guard lock(warned->mutex);
    warned->uids.push_back(at == std::string::npos ? info.content : info.content.substr(at + 7));
  });
  constexpr auto kGroup = ConversationType::Group;
  e.store("U-burn", MessageDirection::Receive, "peer", SentStatus::RECEIVED,
          ConversationType::Private, 10);
  e.store("U-own-text", MessageDirection::Send, "peer");
  e.store("U-peer-text", MessageDirection::Receive, "peer", SentStatus::RECEIVED);
  e.store("U-other-burn", MessageDirection::Receive, "other", SentStatus::RECEIVED,
          ConversationType::Private, 10);
  e.store("U-member-text", MessageDirection::Receive, "grp", SentStatus::RECEIVED, kGroup);
  e.store("U-own-group-text", MessageDirection::Send, "grp", SentStatus::SENT, kGroup);

  // An empty list burns nothing; another content under the burn name is
  // refused, as a malformed command is.
  EXPECT_TRUE(e.dispatch(command(BurnNoticeMessage{}.into_message_content())));
  const auto other = e.dispatch(command(into_message_content(
      TextMessage{}, MessageType{"VL:BurnNoticeMsg", MessageFlag::None, false, true, false})));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), EngineError::InvalidArgumentMessageContent);

  BurnNoticeMessage in_group;
  in_group.burn_message_uid_vec = {"U-member-text", "U-own-group-text"};
  auto group_notice = command(std::move(in_group).into_message_content(), "grp", kGroup);
  group_notice.sender_id = "member";
  EXPECT_TRUE(e.dispatch(group_notice));
  BurnNoticeMessage from_peer;
  from_peer.burn_message_uid_vec = {"U-own-text", "U-peer-text", "U-other-burn", "U-burn"};
  // The burn is part of the dispatch, which handles the uids in order; the
  // records and the host's report come a little after.
  EXPECT_TRUE(e.dispatch(command(std::move(from_peer).into_message_content())));
  // Both notices' ordinary texts are warned of, each once; the one of
  // another conversation is skipped without a word. The peer's notice names
  // its burn message last.
  const auto done = [&] {
    std::lock_guard lock(mutex);
    return warned->size() >= 4 && !burned.empty();
  };
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       !done() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(e.stored("U-burn").has_value());
  for (const char* kept :
       {"U-own-text", "U-peer-text", "U-other-burn", "U-member-text", "U-own-group-text"}) {
    EXPECT_TRUE(e.stored(kept).has_value()) << kept;
  }
  {
    std::lock_guard lock(warned->mutex);
    std::vector<std::string> uids = warned->uids;
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, (std::vector<std::string>{"U-member-text\",\"sender_id\":\"member\"}",
                                              "U-own-group-text\",\"sender_id\":\"member\"}",
                                              "U-own-text\",\"sender_id\":\"peer\"}",
                                              "U-peer-text\",\"sender_id\":\"peer\"}"}));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(burned, (std::vector<std::pair<std::string, std::int32_t>>{{"U-burn", 0}}));
}

MessageBox delivery_report(std::vector<PrivateMessageDeliverInfo> reports) {
  DeliveredMessage content;
  content.delivered_message_vec = std::move(reports);
  return command(boxed(std::move(content)), "peer");
}

TEST(CommandDispatch, DeliveryReportMarksOnlySentMessagesToThatPeer) {
  CommandEngine e;
  e.open();
  e.store("S-sent", MessageDirection::Send, "peer");
  e.store("S-received", MessageDirection::Receive, "peer", SentStatus::SENT);
  e.store("S-other-peer", MessageDirection::Send, "other");
  e.store("S-read", MessageDirection::Send, "peer", SentStatus::READ);
  e.store("S-group", MessageDirection::Send, "peer", SentStatus::SENT, ConversationType::Group);
  std::vector<PrivateMessageDeliverInfo> reports;
  for (const char* uid : {"S-sent", "S-received", "S-other-peer", "S-read", "S-group"}) {
    reports.push_back({uid, kSent + 500, "peer", "VL:TxtMsg"});
  }
  ASSERT_TRUE(e.dispatch(delivery_report(reports)));

  struct Want {
    const char* uid;
    SentStatus status;
    std::int64_t received_time;
  };
  for (const Want& w :
       {Want{"S-sent", SentStatus::RECEIVED, kSent + 500}, Want{"S-received", SentStatus::SENT, 0},
        Want{"S-other-peer", SentStatus::SENT, 0}, Want{"S-read", SentStatus::READ, 0},
        Want{"S-group", SentStatus::SENT, 0}}) {
    const auto m = e.stored(w.uid).value();
    EXPECT_EQ(m.sent_status, w.status) << w.uid;
    EXPECT_EQ(m.received_time, w.received_time) << w.uid;
  }
}

// A report counts only in the conversation of the command that carries it,
// whoever sent it: a peer's report that names another peer marks nothing of
// that conversation, one without a target counts for the peer's own; the
// user's own report (from another device) counts for its conversation with
// the peer it names as target, and one of another channel marks nothing.
TEST(CommandDispatch, DeliveryReportActsOnlyInTheConversationOfItsCommand) {
  CommandEngine e;
  e.open();
  e.store("D-peer", MessageDirection::Send, "peer");
  e.store("D-peer-unnamed", MessageDirection::Send, "peer");
  e.store("D-other", MessageDirection::Send, "other");
  e.store("D-other-unnamed", MessageDirection::Send, "other");
  e.store("D-channel", MessageDirection::Send, "peer", SentStatus::SENT, ConversationType::Private,
          std::nullopt, "ch");
  ASSERT_TRUE(e.dispatch(delivery_report({{"D-other", kSent + 77, "other", "VL:TxtMsg"},
                                          {"D-peer-unnamed", kSent + 78, "", "VL:TxtMsg"},
                                          {"D-peer", kSent + 79, "peer", "VL:TxtMsg"},
                                          {"D-channel", kSent + 80, "peer", "VL:TxtMsg"}})));
  // The user's own command of the conversation with "other": the report
  // naming "peer" is not of it.
  auto own = delivery_report({{"D-other-unnamed", kSent + 81, "", "VL:TxtMsg"},
                              {"D-peer-unnamed", kSent + 82, "peer", "VL:TxtMsg"}});
  own.target_id = "other";
  own.sender_id = "me";
  own.direction = MessageDirection::Send;
  ASSERT_TRUE(e.dispatch(own));
  // A command of a group names no private conversation.
  auto group = delivery_report({{"D-peer", kSent + 83, "peer", "VL:TxtMsg"}});
  group.conv_type = ConversationType::Group;
  ASSERT_TRUE(e.dispatch(group));

  struct Want {
    const char* uid;
    SentStatus status;
    std::int64_t received_time;
  };
  for (const Want& w :
       {Want{"D-other", SentStatus::SENT, 0},
        Want{"D-peer-unnamed", SentStatus::RECEIVED, kSent + 78},
        Want{"D-peer", SentStatus::RECEIVED, kSent + 79}, Want{"D-channel", SentStatus::SENT, 0},
        Want{"D-other-unnamed", SentStatus::RECEIVED, kSent + 81}}) {
    const auto m = e.stored(w.uid).value();
    EXPECT_EQ(m.sent_status, w.status) << w.uid;
    EXPECT_EQ(m.received_time, w.received_time) << w.uid;
  }
}

TEST(CommandDispatch, DeliveryReportErrorsAreTheBranchs) {
  auto& recorder = test::DevLogRecorder::install();
  CommandEngine e;  // no database open
  // An empty list is a warning and a success, even without a database.
  EXPECT_TRUE(e.dispatch(delivery_report({})));
  EXPECT_TRUE(
      has_record(dev_records(recorder), "set_message_deliver_time,but deliver_infos is empty"));
  // The dispatch hands the branch's error back unchanged.
  EXPECT_EQ(e.dispatch(delivery_report({{"S-1", 1, "peer", "VL:TxtMsg"}})).error(),
            EngineError::DatabaseNotOpened);
  EXPECT_TRUE(has_record(dev_records(recorder), "Error: DatabaseNotOpened, "));
  auto other = command(into_message_content(
      TextMessage{}, MessageType{"VL:Delivered", MessageFlag::None, false, true, false}));
  EXPECT_EQ(e.dispatch(other).error(), EngineError::InvalidArgumentMessageContent);
  EXPECT_TRUE(has_record(dev_records(recorder), "Error: InvalidArgumentMessageContent, "));
}

TEST(CommandDispatch, InterceptNoticeReachesTheHost) {
  auto& recorder = test::DevLogRecorder::install();
  CommandEngine e;
  BlockMessage content;
  content.block_msg_uid = "B-1";
  content.msg_block_type = MessageBlockType::BlockCustom;
  content.source_type = MessageBlockSourceType::Extension;
  content.source_content = "bad words";
  auto with_extra = content;
  with_extra.base_info = BaseInfo{};
  with_extra.base_info->base_extra = "more";
  auto notice = command(boxed(std::move(content)));
  notice.channel_id = "ch";

  // No listener: a success.
  EXPECT_TRUE(e.dispatch(notice));

  std::mutex mutex;
  std::vector<MessageBlockInfo> heard;
  e.rt.run(e.engine->status_manager().set_message_blocked_listener([&](MessageBlockInfo info) {
    std::lock_guard lock(mutex);
    heard.push_back(std::move(info));
  }));
  EXPECT_TRUE(e.dispatch(notice));
  auto notice_with_extra = notice;
  notice_with_extra.content = boxed(std::move(with_extra));
  EXPECT_TRUE(e.dispatch(notice_with_extra));
  auto other = command(into_message_content(
      TextMessage{}, MessageType{"VL:InterceptMsg", MessageFlag::None, false, true, false}));
  EXPECT_EQ(e.dispatch(other).error(), EngineError::InvalidArgumentMessageContent);
  EXPECT_TRUE(has_record(dev_records(recorder), "Error: InvalidArgumentMessageContent, "));

  MessageBlockInfo want(ConversationType::Private, "peer", "ch", "B-1",
                        MessageBlockType::BlockCustom, MessageBlockSourceType::Extension,
                        "bad words");
  auto want_extra = want;
  want_extra.set_extra("more");
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard, (std::vector<MessageBlockInfo>{want, want_extra}));
}

class LogCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::clear_proxies(); }
  void TearDown() override { EXPECT_EQ(server.errors(), std::vector<std::string>{}); }

  // A log database of a key of the test's own, holding one record that the
  // commands' windows cover, so that an accepted command has something to
  // upload.
  std::shared_ptr<logging::DBLog> open_log_db(const std::string& key) {
    const auto folder = logs_dir.path() / key;
    std::filesystem::create_directories(folder);
    {
      auto conn = common::sql::Connection::open((folder / "vl-log.db").string()).value();
      common::sql::run_pending_migrations(conn, logging::log_db_migrations()).value();
      conn.execute(
              "INSERT INTO vllog (id, session_id, log_type, source, level, tag, content, "
              "trace_id, create_time) VALUES (0, 's1', 'IM', 'Nucore', 3, 'P-a-T', '{}', 0, 1500)")
          .value();
    }
    auto db = logging::DBLog::try_open(key, logs_dir.path().string(), false, "");
    if (!db) throw std::runtime_error(db.error().debug());
    return *db;
  }

  std::vector<std::string> stored_commands(const std::string& key) {
    auto conn =
        common::sql::Connection::open((logs_dir.path() / key / "vl-log.db").string()).value();
    return conn
        .query_all<std::string>(
            "SELECT log_id || '|' || start_time || '|' || end_time || '|' || platform || '|' || "
            "uri || '|' || user_id || '|' || sdk_ver || '|' || device_id || '|' || device_info "
            "FROM log_cmd")
        .value();
  }

  static MessageBox log_command(std::string log_id, std::string uri, std::string from,
                                ConversationType type = ConversationType::System,
                                std::string platform = "Linux") {
    LogCmdMessage content;
    content.log_id = std::move(log_id);
    content.start_time = 1000;
    content.end_time = 2000;
    content.platform = std::move(platform);
    content.uri = std::move(uri);
    return command(boxed(std::move(content)), std::move(from), type);
  }

  test::TempDir logs_dir;
  test::HttpTestServer server;
};

TEST_F(LogCommand, OnlyTheSystemAccountsCommandForThisPlatformIsRecorded) {
  const std::string key = "commands-log-" + std::to_string(::getpid());
  auto log_db = open_log_db(key);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server.handle([released](const test::HttpRequestRecord&) {
    released.wait();
    return test::HttpReply::with(200);
  });
  CommandEngine e({.system_account = kSystemAccount, .log_db = log_db, .app_key = key});
  auto store = e.engine->global_store().value();
  ASSERT_TRUE(e.rt.run(store.set_login_cache_user_id("user-7")));

  const std::string uri = server.url("/logs");
  // Ignored, and never handed to the logger: the reporter handles commands
  // in order, so any of these would be reported before the accepted one.
  for (const auto& ignored : {
           log_command("private", uri, kSystemAccount, ConversationType::Private),
           log_command("stranger", uri, "someone-else-15"),
           log_command("platform", uri, kSystemAccount, ConversationType::System, "linux"),
           log_command("empty-sender", uri, ""),
       }) {
    EXPECT_TRUE(e.dispatch(ignored)) << ignored.sender_id;
  }
  auto other = command(
      into_message_content(TextMessage{},
                           MessageType{"VL:LogCmdMsg", MessageFlag::None, false, true, false}),
      kSystemAccount, ConversationType::System);
  EXPECT_EQ(e.dispatch(other).error(), EngineError::InvalidArgumentMessageContent);

  ASSERT_TRUE(e.dispatch(log_command("cmd-1", uri, kSystemAccount)));
  // Held at the upload: the row is stored by then, on the logger's thread.
  ASSERT_TRUE(server.wait_requests(1, 60s));
  EXPECT_EQ(stored_commands(key), std::vector<std::string>{"cmd-1|1000|2000|Linux|" + uri +
                                                           "|user-7|0.17.1|dev-1|Acme|Box|12"});
  release.set_value();
  ASSERT_TRUE(log_db->wait_until_reported(1, 60s));
  EXPECT_FALSE(log_db->wait_until_reported(2, 0ms));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].target.find("&logId=cmd-1"), std::string::npos);
}

TEST_F(LogCommand, IgnoredWithoutAConfiguredSystemAccountOrWithoutAStoredUser) {
  const std::string key = "commands-log-none-" + std::to_string(::getpid());
  auto log_db = open_log_db(key);
  server.handle([](const test::HttpRequestRecord&) { return test::HttpReply::with(200); });
  const std::string uri = server.url("/logs");
  {
    // No account configured: not even the empty sender matches.
    CommandEngine e({.log_db = log_db, .app_key = key});
    EXPECT_TRUE(e.dispatch(log_command("none", uri, "")));
    EXPECT_TRUE(e.dispatch(log_command("none", uri, kSystemAccount)));
  }
  // Without a stored user the command is handed over with an empty user id.
  CommandEngine e({.system_account = kSystemAccount, .log_db = log_db, .app_key = key});
  ASSERT_TRUE(e.dispatch(log_command("no-user", uri, kSystemAccount)));
  ASSERT_TRUE(log_db->wait_until_reported(1, 60s));
  EXPECT_FALSE(log_db->wait_until_reported(2, 0ms));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].target.find("&userId=&"), std::string::npos) << requests[0].target;
  EXPECT_NE(requests[0].target.find("&logId=no-user"), std::string::npos);
}

}  // namespace
}  // namespace vlim
