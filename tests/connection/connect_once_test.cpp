/*
 * Runs connection attempts against a navigation test server and a link test server, then checks
 * what each attempt left behind: the user or error it returned, the open database, the statuses
 * heard, the log records and the requests that reached the servers. An attempt goes from an early
 * database open for a cached user, through navigation data from the cache or the service, to a
 * Connect whose answer settles the user. Stored state is prepared before the attempt starts,
 * because the attempt reads it on its way. Loops over cases build a fresh engine for each case and
 * clear the log records at the end of it.
 */
#include "engine/src/module/connection/connect_once.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http_text.h"
#include "common/stack_capture.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/vmsp_def.h"
#include "tests/network/http_test_util.h"
#include "tests/support/log_listener_records.h"
#include "tests/support/manual_clock.h"
#include "tests/support/navi_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"
#include "tests/support/user_db_fixture.h"
#include "tests/support/vmsp_test_server.h"
#include "tests/connection/connection_test_base.h"

namespace vlim::testing {
namespace {

// Adds nothing to its base: the helpers and servers that the tests use without declaring them come
// from ConnectionTest.
class ConnectOnceTest : public ConnectionTest {};

// With a cached user id and no open database, the database opens before navigation starts. The
// Connect answer then names the same user, so a single Opened status is heard for the whole
// attempt.
TEST_F(ConnectOnceTest, CachedUserDatabaseOpensBeforeTheServiceIsAskedAndTheServerConfirms) {
  cache_user(kUser);
  const auto user = attempt();
  ASSERT_TRUE(user) << user.error().name();
  EXPECT_EQ(*user, kUser);
  EXPECT_EQ(open_user(), kUser);
  // The early open announced it; the connect answer found it open.
  EXPECT_EQ(heard(), std::vector<DatabaseStatus>{DatabaseStatus::Opened});

  const auto all = tags();
  // first() gives a tag's position in the list, and all.size() for a tag that is absent. A missing
  // left-hand tag therefore fails the comparison, and the last check of this group uses the same
  // value to prove absence.
  EXPECT_LT(first(all, "P-connect_fetch_user_failed-S"), first(all, "P-connect_navi_cache-T"));
  EXPECT_LT(first(all, "P-connect_navi_cache-T"), first(all, "P-connect_navi-T"));
  EXPECT_EQ(first(all, "P-connect_fetch_cache_user_failed-S"), all.size());
  // Despite its name, this record does not end the attempt: it carries the cached user id whose
  // database was not open yet.
  EXPECT_EQ(contents("P-connect_fetch_user_failed-S"),
            std::vector<std::string>{R"({"user_id":"test-user"})"});
  // The last record under this tag carries the address to connect to. The first one, which the
  // token host test reads, lists the hosts being asked.
  EXPECT_EQ(contents("P-connect_navi-S").back(),
            R"({"addr":"127.0.0.1:)" + std::to_string(vmsp_port) + R"(","protocol":1,"weight":1})");
  ASSERT_EQ(navi.calls().size(), 1u);
  EXPECT_EQ(navi.calls()[0].token, kToken);

  const auto sent = connects();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].protocol_version, 3);
  EXPECT_EQ(sent[0].flags, 0xC4);
  EXPECT_EQ(sent[0].device_id, "dev1");
  EXPECT_EQ(sent[0].package_name, "com.example");
  EXPECT_EQ(sent[0].device_info, "Android-M|X|13|Wifi||-5.1");
  EXPECT_EQ(sent[0].app_key, kAppKey);
  EXPECT_EQ(sent[0].token, kToken);

  // The login cache keeps the app key under the login fingerprint; the link
  // stays installed for the caller.
  const auto md5 = GlobalStore::gen_md5(kAppKey, kToken);
  // The search runs over the raw file, so it proves that the entry was written out and not just
  // held in memory. It looks for the key, not for the value stored under it.
  EXPECT_NE(read_file(std::filesystem::path(store_path) / "global.kv")
                .find(GlobalStore::gen_md5_key(md5, "login_cache.app_key")),
            std::string::npos);
  // A successful attempt leaves its link in the connect context, which is why tests that connect
  // again on the same engine release it first.
  EXPECT_TRUE(run_value(rt, [](std::shared_ptr<EngineContext> e) -> asio::awaitable<bool> {
    auto link = co_await e->connect_context().connection_context();
    co_return link->has_value();
  }(engine)));
}

// Without a cached id there is no early open, so the user becomes known from the Connect answer
// and the database opens then. Neither record about a cached user's database may appear.
TEST_F(ConnectOnceTest, WithoutCachedUserTheConnectAnswerOpensTheDatabase) {
  const auto user = attempt(kToken, true);
  ASSERT_TRUE(user) << user.error().name();
  EXPECT_EQ(open_user(), kUser);
  EXPECT_EQ(heard(), std::vector<DatabaseStatus>{DatabaseStatus::Opened});
  EXPECT_EQ(contents("P-connect_fetch_cache_user_failed-S"),
            std::vector<std::string>{R"({"description":"cache_user_id_opt is none"})"});
  const auto all = tags();
  EXPECT_EQ(first(all, "P-connect_fetch_user_failed-S"), all.size());
  EXPECT_EQ(first(all, "P-connect_fetch_user_success-S"), all.size());
  ASSERT_EQ(connects().size(), 1u);
  // Passing true to attempt() adds one bit to the usual flags: 0xC4 | 0x02 is 0xC6.
  EXPECT_EQ(connects()[0].flags, 0xC4 | 0x02);  // the reconnect kick
}

// The host logs out while the Connect waits for its answer: the answer that
// comes then opens none of the user's files, and the attempt ends cancelled.
TEST_F(ConnectOnceTest, AnAnswerAfterTheLogoutOpensNothing) {
  auto logged_out = std::make_shared<std::promise<void>>();
  // The handler holds back the server's answer until the promise is set, which fixes the order:
  // Connect received, logout done, answer sent. A shared future keeps the lambda copyable.
  vmsp.on_connect([done = logged_out->get_future().share()](const test::ReceivedFrame&) {
    EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
    return test::ConnectAnswer{};
  });
  // The attempt belongs to a connect of the host's, as every attempt does.
  run_value(rt, [](std::shared_ptr<EngineContext> e) -> asio::awaitable<bool> {
    co_await e->connect_context().begin_connect_generation();
    co_return true;
  }(engine));
  auto pending = rt.start(connect_once(engine, kToken, false));
  // The Connect must have reached the server before the logout. Otherwise the attempt could be
  // cancelled at an earlier stage and the late answer would go untested.
  ASSERT_TRUE(vmsp.expect(test::frame_type::kConnect, 60s));
  run_value(rt, [](std::shared_ptr<EngineContext> e) -> asio::awaitable<bool> {
    co_await e->connect_context().end_connects();
    co_return true;
  }(engine));
  // Set after end_connects() has returned, so the answer cannot overtake the logout.
  logged_out->set_value();

  // The bounded wait turns a stuck attempt into a failure here, where get() alone would block the
  // test run.
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  const auto user = pending.get();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), EngineError::ConnectionCancel) << user.error().name();
  EXPECT_EQ(open_user(), std::nullopt);
  EXPECT_TRUE(heard().empty());
}

TEST_F(ConnectOnceTest, NavigationUrlsComeFromTheTokenThenTheConfiguration) {
  struct Case {
    std::string token;
    // Values 1 and 2 both give cloud=1 in the URL; 0 and 3 give cloud=0.
    std::uint8_t cloud_type;
    std::vector<std::string> urls;
    // A refused host is logged by its zero-based place in the token's list and its length, without
    // its text.
    std::vector<std::string> warnings;
  };
  const std::string c = "https://c/v2/navi.json?cloud=0";
  // The hosts are what follows the last '@' of the token, split at ';', with the configured server
  // c after them. So "x@y@a" gives a, then c. Empty entries are kept and give a URL without a
  // host. An entry with a space, a control character or 0x7F is dropped while its neighbours stay:
  // in "t@d;a\r\nb;e\tf" the entries at index 1 (4 characters) and index 2 (3 characters) are
  // refused, leaving d and c.
  const std::vector<Case> cases = {
      {"tok", 0, {c}, {}},
      {"t@a;b", 0, {"https://a/v2/navi.json?cloud=0", "https://b/v2/navi.json?cloud=0", c}, {}},
      {"x@y@a", 0, {"https://a/v2/navi.json?cloud=0", c}, {}},
      {"t@", 0, {"https:///v2/navi.json?cloud=0", c}, {}},
      {"t@a;;b",
       0,
       {"https://a/v2/navi.json?cloud=0", "https:///v2/navi.json?cloud=0",
        "https://b/v2/navi.json?cloud=0", c},
       {}},
      {"t@a b;d", 0, {"https://d/v2/navi.json?cloud=0", c}, {R"({"index":0,"length":3})"}},
      {"t@d;a\r\nb;e\tf", 0, {"https://d/v2/navi.json?cloud=0", c},
       {R"({"index":1,"length":4})", R"({"index":2,"length":3})"}},
      {"t@d;a\x7f", 0, {"https://d/v2/navi.json?cloud=0", c}, {R"({"index":1,"length":2})"}},
      {"t@a", 1, {"https://a/v2/navi.json?cloud=1", "https://c/v2/navi.json?cloud=1"}, {}},
      {"t@a", 2, {"https://a/v2/navi.json?cloud=1", "https://c/v2/navi.json?cloud=1"}, {}},
      {"t@a", 3, {"https://a/v2/navi.json?cloud=0", c}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.token);
    build({.cloud_type = test.cloud_type, .navi_servers = {"c"}});
    EXPECT_EQ(connect_navi_urls(*engine, test.token), test.urls);
    EXPECT_EQ(contents("P-connect_navi_host_rejected-S"), test.warnings);
    forget();
  }
}

TEST_F(ConnectOnceTest, TokenHostsAreAskedInOrderBeforeTheConfiguredServers) {
  NaviTestServer a{kAppKey, test::HttpTestServer::Transport::Tls};
  NaviTestServer b{kAppKey, test::HttpTestServer::Transport::Tls};
  // Only the configured server answers: the other two must have been asked
  // without holding the attempt up.
  for (auto* s : {&a, &b}) s->answer_all(NaviReply::with(500));
  const auto host = [](const NaviTestServer& s) { return "127.0.0.1:" + std::to_string(s.port()); };
  const std::string token = "tok@" + host(a) + ";" + host(b);
  record_account(token);
  const auto user = attempt(token);
  ASSERT_TRUE(user) << user.error().name();
  // The first record under this tag is the one that lists the addresses asked.
  const auto sent = contents("P-connect_navi-S").front();
  const auto at_a = sent.find(host(a));
  const auto at_b = sent.find(host(b));
  const auto at_c = sent.find(host(navi));
  // find() returns npos, the largest value, for a missing host, so the chain fails if a or b is
  // not in the record. That the configured server was asked shows in its call count.
  EXPECT_TRUE(at_a < at_b && at_b < at_c) << sent;
  EXPECT_EQ(navi.calls().size(), 1u);
  EXPECT_EQ(a.errors(), std::vector<std::string>{});
  EXPECT_EQ(b.errors(), std::vector<std::string>{});
}

TEST_F(ConnectOnceTest, CachedNavigationDataOlderThanTheRefreshAgeIsUsedAndRefreshed) {
  constexpr std::int64_t kAge = 7'200'000;
  // The offset tells the two clocks apart. Measured by the local clock, the first case would be
  // 7,201,000 ms old and refreshed; by server time it is exactly 7,200,000 ms old and is not.
  constexpr std::int64_t kServerBehind = 1'000;  // local minus server milliseconds
  struct Case {
    std::string name;
    std::int64_t stored_at;
    bool refreshed;
  };
  const std::int64_t server_now = kNow - kServerBehind;
  // The limit itself still counts as fresh, and one millisecond more makes the data stale. A
  // stored time of 0 counts as stale too.
  const std::vector<Case> cases = {
      {"exactly the refresh age", server_now - kAge, false},
      {"one millisecond older", server_now - kAge - 1, true},
      {"no stored time", 0, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    build({});
    // Must follow build(), since the server time is kept in the environment of the engine just
    // built.
    engine->env().update_server_time(server_now);
    const auto calls_before = navi.calls().size();
    cache_navi(test.stored_at);
    const auto user = attempt();
    ASSERT_TRUE(user) << user.error().name();
    EXPECT_EQ(contents("P-connect_navi_cache-R"),
              std::vector<std::string>{R"({"description":"the disk cache data is obtained"})"});
    // Stale data is still used for this attempt, as the record above shows in all three cases.
    // Staleness adds this record and a request to the service.
    EXPECT_EQ(contents("P-connect_navi_invalid-S").size(), test.refreshed ? 1u : 0u);
    if (test.refreshed) {
      // The attempt does not wait for the refresh, so the request may arrive after it has
      // returned.
      EXPECT_TRUE(navi.wait_calls(calls_before + 1, 60s));
    } else {
      EXPECT_EQ(navi.calls().size(), calls_before);
    }
    const auto cache_records = tagged("P-connect_navi_cache-T");
    ASSERT_EQ(cache_records.size(), 1u);
    // The start and the result of the cache lookup share a nonzero trace id, which ties the two
    // records together in a log.
    EXPECT_NE(cache_records[0].trace_id, 0);
    EXPECT_EQ(tagged("P-connect_navi_cache-R")[0].trace_id, cache_records[0].trace_id);
    run_value(rt, release(engine));
    forget();
  }
}

TEST_F(ConnectOnceTest, AnotherAccountThanLastTimeStartsWithoutTheCache) {
  // Account A connected last; its navigation data is in memory.
  cache_user(kUser);
  ASSERT_TRUE(attempt());
  ASSERT_EQ(navi.calls().size(), 1u);
  ASSERT_TRUE(run_value(rt, release(engine)));
  // Reading the statuses also empties the list, so what the first account's attempt announced is
  // dropped here.
  heard();
  forget();

  const std::string other = "other-token";
  record_account(other);
  // A user id is cached here as well, yet the attempt logs that it has none to use: a change of
  // account rules out the early open.
  cache_user("user-b");
  const auto user = attempt(other);
  ASSERT_TRUE(user) << user.error().name();
  const auto all = tags();
  EXPECT_EQ(first(all, "P-connect_fetch_user_failed-S"), all.size());
  EXPECT_EQ(first(all, "P-connect_fetch_user_success-S"), all.size());
  EXPECT_EQ(contents("P-connect_fetch_cache_user_failed-S").size(), 1u);
  // The lookup ends without data although the first account's navigation answer is in memory, so
  // the service is asked again, this time with the new token.
  EXPECT_EQ(contents("P-connect_navi_cache-E"), std::vector<std::string>{"{}"});
  EXPECT_EQ(navi.calls().size(), 2u);
  EXPECT_EQ(navi.calls()[1].token, other);
}

TEST_F(ConnectOnceTest, OpenDatabaseOfTheSameUserStaysAndOfAnotherIsReplaced) {
  struct Case {
    std::string open;
    std::vector<DatabaseStatus> heard;
    std::string record;
  };
  // Both cases end with the cached user's database open, but they announce it differently. When
  // that user's database was already open, Opened is heard once more; when another user's database
  // has to give way, no status is heard.
  const std::vector<Case> cases = {
      {kUser, {DatabaseStatus::Opened},
       R"({"user_id":"test-user","opened_user_id":"test-user","is_same_user":true})"},
      {"someone-else", {},
       R"({"user_id":"test-user","opened_user_id":"someone-else","is_same_user":false})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.open);
    build({});
    ASSERT_TRUE(open_db(test.open));
    // Drops the statuses that opening the database by hand may have caused, so that the later
    // check sees those of the attempt.
    heard();
    cache_user(kUser);
    const auto user = attempt();
    ASSERT_TRUE(user) << user.error().name();
    EXPECT_EQ(open_user(), kUser);
    EXPECT_EQ(heard(), test.heard);
    EXPECT_EQ(contents("P-connect_fetch_user_success-S"), std::vector<std::string>{test.record});
    forget();
  }
}

TEST_F(ConnectOnceTest, ConnectCarriesVersionAndDeviceTextOfTheEngine) {
  struct Case {
    std::string name;
    Platform platform;
    std::optional<NetworkType> network;
    bool open_anti;
    std::string device_info;
    std::uint8_t version;
  };
  // The network name has its own field, which stays empty without a report: "13|||-5.1" instead of
  // "13|Wifi||-5.1". MacOS and Linux both appear as "PC". The switch in the navigation answer
  // raises the protocol version from 3 to 4.
  const std::vector<Case> cases = {
      {"Android on Wi-Fi", Platform::Android, NetworkType::Wifi, false,
       "Android-M|X|13|Wifi||-5.1", 3},
      {"MacOS without network report", Platform::MacOS, std::nullopt, false, "PC-M|X|13|||-5.1", 3},
      {"Linux wired, anti switch on", Platform::Linux, NetworkType::Wired, true,
       "PC-M|X|13|Wired||-5.1", 4},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    build({.platform = test.platform, .network = test.network});
    NaviAnswer answer;
    if (test.open_anti) answer.open_anti = "1";
    // Stored at the current time, the data is fresh, so the attempt takes the switch from this
    // answer and not from the service.
    cache_navi(kNow, answer);
    const auto before = connects().size();
    const auto user = attempt();
    ASSERT_TRUE(user) << user.error().name();
    const auto sent = connects();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().device_info, test.device_info);
    EXPECT_EQ(sent.back().protocol_version, test.version);
    // The second flags byte and the digest are checked for version 4 alone.
    if (test.version == 4) {
      EXPECT_EQ(sent.back().second_flags, 0x80);
      EXPECT_TRUE(sent.back().digest_ok);
    }
  }
}

TEST_F(ConnectOnceTest, FailuresEndTheAttemptWithTheirError) {
  // Stage 2: the user's folder cannot be made (a file stands in its place).
  cache_user(kUser);
  // The user's folder lies below the one named after the app key, so a plain file of that name
  // makes creating it fail. The cached user brings this failure forward to the early open, before
  // either server is contacted.
  std::ofstream(std::filesystem::path(store_path) / kAppKey) << "not a folder";
  auto user = attempt();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), EngineError::DatabaseOpenFailed) << user.error().name();
  EXPECT_TRUE(navi.calls().empty());
  EXPECT_TRUE(connects().empty());

  // Stage 4: the service refuses the token.
  build({});
  navi.answer_next({NaviReply::with(403)});
  user = attempt();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), EngineError::NaviRespTokenIncorrect) << user.error().name();
  EXPECT_TRUE(connects().empty());

  // Stage 9: the server refuses the Connect.
  build({});
  vmsp.on_connect(test::ConnectAnswer{.code = 4});
  user = attempt();
  ASSERT_FALSE(user);
  // The server's refusal code is mapped to an engine error, and the attempt returns that error.
  EXPECT_EQ(user.error(), EngineError::from(ConnectAckCode(4))) << user.error().name();
}

TEST_F(ConnectOnceTest, CancelledNavigationRequestEndsTheAttempt) {
  navi.answer_all(NaviReply::silent());
  auto pending = rt.start(connect_once(engine, kToken, false));
  // The silent server keeps the request open. Waiting for it to arrive makes sure that the cancel
  // meets a request in progress.
  ASSERT_TRUE(navi.wait_calls(1, 60s));
  run_value(rt, [](std::shared_ptr<EngineContext> e) -> asio::awaitable<bool> {
    co_await e->connect_context().cancel_navi_request();
    co_return true;
  }(engine));
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  const auto user = pending.get();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), EngineError::ConnectionCancel);
  EXPECT_TRUE(connects().empty());
}

// A login cache the file cannot take (a folder in place of "global.kv"
// refuses every rewrite, as a full disk does) does not end the attempt: it
// goes on with the navigation answer and the app key in memory, and the file
// takes them with its next write.
TEST_F(ConnectOnceTest, LoginCacheThatCannotBeWrittenIsKeptForALaterWrite) {
  const auto file = std::filesystem::path(store_path) / "global.kv";
  std::filesystem::remove(file);
  // The inner folder keeps "global.kv" from being empty, so a plain remove or a rename onto it
  // cannot clear it away.
  std::filesystem::create_directories(file / "in-the-way");
  const auto user = attempt();
  ASSERT_TRUE(user) << user.error().name();
  EXPECT_EQ(*user, kUser);
  EXPECT_EQ(connects().size(), 1u);
  EXPECT_EQ(navi.calls().size(), 1u);
  const auto md5 = GlobalStore::gen_md5(kAppKey, kToken);
  // The path is still a folder at this point, so the value read here can come from memory alone.
  const auto cached =
      run_value(rt, [](GlobalStore s) -> asio::awaitable<std::optional<std::string>> {
        co_return co_await s.get_login_cache_navi_data();
      }(store()));
  ASSERT_TRUE(cached);

  std::filesystem::remove_all(file);
  run_value(rt, [](GlobalStore s) -> asio::awaitable<bool> {
    // This write concerns another value. That the login entries appear in the file afterwards
    // shows that a write stores the whole content, including what earlier failed writes left in
    // memory.
    co_await s.set_report_active_info_cache_timestamp(kNow + 1);
    co_return true;
  }(store()));
  const auto text = read_file(file);
  EXPECT_NE(text.find(GlobalStore::gen_md5_key(md5, "login_cache.app_key")), std::string::npos);
  EXPECT_NE(text.find(GlobalStore::gen_md5_key(md5, "login_cache.navi_data")), std::string::npos);
  EXPECT_NE(text.find(GlobalStore::gen_md5_key(md5, "login_cache.navi_timestamp")),
            std::string::npos);
}

TEST_F(ConnectOnceTest, ReportsStartOnlyWhenDue) {
  constexpr const char* kList = R"([{"type":"fcm","token":"pt1"}])";
  // Week 46 of 2022 and of 2023 (the clock): the year is not compared.
  constexpr std::int64_t kSameWeekLastYear = 1'668'556'800'000;
  // Exactly 604,800,000 ms, or seven days, before the time above, so it falls in week 45 and the
  // device report is due.
  constexpr std::int64_t kWeekBefore = 1'667'952'000'000;
  struct Case {
    std::string name;
    // Without a value no result is stored for the push list, which leaves the list waiting to be
    // reported.
    std::optional<bool> push_reported;
    std::int64_t device_reported_at;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"both done", true, kSameWeekLastYear, {}},
      {"push list waiting", std::nullopt, kSameWeekLastYear, {"/setandroidpushtoken.json"}},
      {"device report of an earlier week", true, kWeekBefore, {"/active.json"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    build({});
    const auto before = navi.report_calls().size();
    ASSERT_TRUE(run_value(rt, [](GlobalStore s, std::optional<bool> reported,
                                 std::int64_t at) -> asio::awaitable<Result<void>> {
      co_await s.set_report_active_info_cache_timestamp(at);
      if (auto set = co_await s.set_report_cache_push_token(kAppKey, "dev1", kList); !set) {
        co_return set;
      }
      // Returning here leaves the list stored without a result, which is the waiting case.
      if (!reported) co_return Result<void>{};
      co_return co_await s.set_report_cache_push_token_result(kAppKey, "dev1", *reported);
    }(store(), test.push_reported, test.device_reported_at)));
    cache_navi(kNow);
    ASSERT_TRUE(attempt());
    if (test.paths.empty()) {
      // A started report is on the wire within moments; give it ample time.
      EXPECT_FALSE(navi.wait_report_calls(before + 1, 2s));
    } else {
      ASSERT_TRUE(navi.wait_report_calls(before + 1, 60s));
      EXPECT_EQ(navi.report_calls().back().path, test.paths[0]);
      // The first wait proves that the due report went out; this one gives a second report time to
      // show up, so that the report that was not due would be noticed.
      EXPECT_FALSE(navi.wait_report_calls(before + 2, 500ms));
    }
  }
}

}  // namespace
}  // namespace vlim::testing
