/*
 * Runs the navigation fetch of a complete engine against local HTTP servers and checks the
 * returned data, the data in use, the login cache, the raw requests and the log records. The
 * fixture builds an engine on its own store folder and a manual clock; a test then scripts one or
 * more servers, passes their URLs to the blocking or the future-returning helper, and compares
 * what arrived with what was kept. Rebuilding replaces the engine but keeps the servers and
 * recorders, so records add up within a test. When a test ends, the fixture checks the servers'
 * errors and searches the records for login tokens.
 */
#include "engine/src/navi/navi_agent.h"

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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/http_text.h"
#include "common/stack_capture.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/store/global_store.h"
#include "tests/network/http_test_util.h"
#include "tests/support/log_listener_records.h"
#include "tests/support/manual_clock.h"
#include "tests/support/navi_test_server.h"
#include "tests/support/temp_dir.h"

namespace vlim::testing {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::NaviAnswer;
using test::NaviReply;
using test::NaviTestServer;

constexpr const char* kAppKey = "navi-app";
// Holds "+", "/" and "=", which percent-encoding changes, so the plain and the encoded form differ
// and TearDown has two distinct texts to look for.
constexpr const char* kToken = "tok+en/se=cret";
constexpr std::int64_t kNow = 1'700'000'000'000;

// What a test may vary about its engine. It stays an aggregate with defaults, so a test names only
// the fields it changes, in declaration order, as in build({.navi_backoff = {0ms, 60s}}).
struct EngineOptions {
  Platform platform = Platform::Android;
  std::string sdk_version = "5.1";
  std::uint8_t cloud_type = 0;
  std::string network_env;
  std::string roots_pem = test::test_certificates().ca_pem;
  Millis navi_request = 10s;  // generous: only time-out tests shorten it
  // The first attempt starts at once and later ones wait 10 ms, so tests that need a retry stay
  // quick.
  std::vector<Millis> navi_backoff{0ms, 10ms};
};

class NaviAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clear_proxies();
    // Every failed attempt writes an error record with a call stack, which
    // costs seconds under the sanitizers; the stack itself is the stack
    // capture's own tests' concern.
    ::setenv(common::kStackCaptureEnv, "0", 1);
  }

  // Gives every test a default engine. A test that needs other options calls build() again, which
  // replaces this one.
  NaviAgentTest() { build({}); }

  // The runtime's threads stop before the engine goes, as an engine's owner
  // does.
  ~NaviAgentTest() override {
    rt.stop();
    engine.reset();
  }

  // Runs before the destructor, while the engine, the servers and both recorders still exist.
  void TearDown() override {
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      // Servers named through expect_errors_from() are skipped; any other one must have recorded
      // no error.
      if (!faulty_.contains(i))
        EXPECT_EQ(servers_[i]->errors(), std::vector<std::string>{}) << "server " << i;
    }
    // No record anywhere holds the login token, plain or encoded.
    std::vector<std::string> texts;
    for (const auto& r : records()) texts.push_back(r.tag + " " + r.content);
    for (auto& t : record_texts(log)) texts.push_back(std::move(t));
    for (const auto& secret : tokens_) {
      // The request body carries the token encoded, so a logged body would slip past a search for
      // the plain text: "a+b/c=" appears there as "a%2Bb%2Fc%3D".
      for (const auto& form : {secret, common::http_text::percent_encode(secret)}) {
        for (const auto& text : texts) EXPECT_EQ(text.find(form), std::string::npos) << text;
      }
    }
  }

  // Replaces the engine and records kToken as its account, the same token keep() and start_fetch()
  // use by default. Loops call it once per case, so data in use or cached by one case cannot reach
  // the next. References or copies taken from the previous engine, such as a store(), do not
  // follow to the new one.
  void build(EngineOptions options) {
    engine.reset();
    EngineConfig config;
    config.builder_param.app_key = kAppKey;
    config.builder_param.platform = options.platform;
    config.builder_param.sdk_version = options.sdk_version;
    config.cloud_type = options.cloud_type;
    config.network_env = options.network_env;
    config.trusted_roots_pem = options.roots_pem;
    // The counter gives each engine a fresh folder: the constructor's build uses "store1", the
    // next one "store2".
    config.store_path = (dir.path() / ("store" + std::to_string(++builds_))).string();
    Timeouts timeouts;
    timeouts.navi_request = options.navi_request;
    timeouts.navi_backoff = options.navi_backoff;
    // Must come before the engine is made: config is moved into it there, and its path can't be
    // relied on afterwards.
    auto store = GlobalStore::try_new(config.store_path).value();
    engine = std::make_shared<EngineContext>(logs.logger(), SupportedMessageTypes{},
                                             std::move(config), std::move(timeouts), clock, pool,
                                             std::make_unique<GlobalStore>(std::move(store)));
    // Needs the new engine in place, because record_account() reaches the store through it.
    record_account(kToken);
  }

  // The returned reference stays valid while further servers are added, since the vector holds
  // pointers and only those move when it grows.
  NaviTestServer& server(HttpTestServer::Transport transport = HttpTestServer::Transport::Plain) {
    servers_.push_back(std::make_unique<NaviTestServer>(kAppKey, transport));
    return *servers_.back();
  }
  // A server whose refusals the test injects.
  void expect_errors_from(const NaviTestServer& s) {
    // Keeps the position instead of the pointer, to match the index loop in TearDown. A server
    // that server() did not create matches nothing and is ignored.
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      if (servers_[i].get() == &s) faulty_.insert(i);
    }
  }

  // Asks the current engine on every call, so after a build() it yields the new engine's store.
  GlobalStore store() { return engine->global_store().value(); }

  // The account that connects: what the connect operation records first.
  void record_account(const std::string& token) {
    // Remembered for TearDown's search of the records. A token given only to keep() or
    // start_fetch() is not searched for, so a test with its own token records it here too.
    tokens_.push_back(token);
    // The store and the token are parameters, not captures: parameters are copied into the
    // coroutine's frame, while captures would live in the temporary lambda object. The returned
    // true carries no information.
    run_value(rt, [](GlobalStore s, std::string t) -> asio::awaitable<bool> {
      co_await s.set_login_cache_app_key_and_token_to_memory(kAppKey, t);
      co_return true;
    }(store(), token));
  }

  // Blocks the test until the request has ended, retries included. Use start_fetch() when the test
  // has to act while the request is running.
  Result<NaviData> keep(std::vector<std::string> urls, std::string token = kToken) {
    return run_value(rt, keep_request_navi(engine, std::move(urls), std::move(token)));
  }
  // Returns at once with a future, so the test can release a held answer, cancel the fetch or
  // start another one meanwhile.
  std::future<Result<NaviData>> start_fetch(std::vector<std::string> urls,
                                            std::string token = kToken) {
    return rt.start(fetch_navi(engine, std::move(urls), std::move(token)));
  }

  // Fires the navigation cancel signal, as a connect does, and gives the
  // error the running fetch ended with (Success when it succeeded).
  EngineError cancel(std::future<Result<NaviData>>& running) {
    // The signal goes out before the wait below. Against a server that keeps answering 500, the
    // fetch goes on retrying and waiting first would block.
    run_value(rt, [](EngineContext& e) -> asio::awaitable<bool> {
      co_await e.connect_context().cancel_navi_request();
      co_return true;
    }(*engine));
    // Consumes the future, so a fetch can be ended through cancel() only once.
    auto got = running.get();
    return got ? EngineError(EngineError::Success) : got.error();
  }

  // The data the engine is using now, which is kept apart from the login cache read by
  // cached_navi(). Either can be set without the other, so tests check both.
  std::optional<NaviData> current_navi() { return run_value(rt, engine->env().get_navi_data()); }
  std::optional<std::string> cached_navi() {
    return run_value(rt, [](GlobalStore s) -> asio::awaitable<std::optional<std::string>> {
      co_return co_await s.get_login_cache_navi_data();
    }(store()));
  }
  // The time stored with the cached answer; empty when nothing has been cached.
  std::optional<std::int64_t> cached_time() {
    return run_value(rt, [](GlobalStore s) -> asio::awaitable<std::optional<std::int64_t>> {
      co_return co_await s.get_login_cache_navi_timestamp();
    }(store()));
  }

  // Every structured record so far.
  const std::vector<logging::LogInfo>& records() { return logs.kept(); }
  std::vector<logging::LogInfo> tagged(std::string_view tag) { return logs.tagged(tag); }
  std::vector<std::string> contents(std::string_view tag) { return logs.contents(tag); }

  test::DevLogRecorder& log = test::DevLogRecorder::install();
  test::TempDir dir;
  // Time stands still at kNow until a test sets it, which lets cached timestamps be compared
  // exactly.
  std::shared_ptr<ManualWallClock> clock = std::make_shared<ManualWallClock>(kNow);
  test::LogListenerRecords logs;
  Runtime rt{2};
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
  std::shared_ptr<EngineContext> engine;

 private:
  // Destroyed only after the destructor's body has stopped the runtime and dropped the engine, so
  // no server goes away under a request that still runs.
  std::vector<std::unique_ptr<NaviTestServer>> servers_;
  // Indexes into servers_. They stay right because servers are only appended.
  std::set<std::size_t> faulty_;
  std::vector<std::string> tokens_;
  int builds_ = 0;
};

NaviAnswer answer_with_servers() {
  NaviAnswer a;
  a.user_id = "user-7";
  // Listed with the heavier server first, so a reader that sorts by weight has to swap them: 4002
  // with weight 1 ends up ahead of 4001 with weight 2.
  a.server(4001, 2, 2).server(4002, 1, 1);
  a.open_us = "1";
  a.video_times = "60";
  // A text that itself holds JSON, so the reader has to parse it a second time.
  a.oss_config = R"([{"s3":"s3.example","p":"1"}])";
  return a;
}

TEST_F(NaviAgentTest, FirstAttemptKeepsTheAnswerAndCachesItForTheAccount) {
  auto& navi = server();
  const NaviAnswer answer = answer_with_servers();
  navi.answer_all(NaviReply::ok(answer));
  auto got = keep({navi.navi_url()}, "a+b/c=");
  record_account("a+b/c=");  // scanned for, and now the current account

  const auto expected = NaviData::from_navi_str(answer.body());
  ASSERT_TRUE(expected);
  ASSERT_TRUE(got) << got.error().name();
  EXPECT_EQ(*got, *expected);
  EXPECT_EQ(got->server_addr_vec.front().addr, "127.0.0.1:4002") << "lowest weight first";
  EXPECT_EQ(current_navi(), expected);

  // What the service received, byte for byte.
  const auto calls = navi.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The raw bytes are compared as well as the decoded token, since a differently encoded body
  // could decode to the same value.
  EXPECT_EQ(calls[0].body, "token=a%2Bb%2Fc%3D&v=5.1&p=Android");
  EXPECT_EQ(calls[0].token, "a+b/c=");
  EXPECT_EQ(calls[0].cloud, "0");
  EXPECT_EQ(calls[0].header("appid"), kAppKey);
  EXPECT_EQ(calls[0].header("vl-appkey"), kAppKey);
  EXPECT_EQ(calls[0].header("VL-Negotiate"), "conn=1,2;rtc=4;log=2");
  EXPECT_EQ(calls[0].header("env"), std::nullopt);
  EXPECT_EQ(calls[0].header("Content-Type"), std::nullopt);

  // The records of one attempt share its trace id.
  const auto t = tagged("P-connect_navi-T");
  const auto r = tagged("P-connect_navi-R");
  ASSERT_EQ(t.size(), 1u);
  ASSERT_EQ(r.size(), 1u);
  // The two records count differently: the one at the start tells how many attempts came before,
  // the one at success how many were made. A first attempt that succeeds gives 0 and then 1.
  EXPECT_EQ(t[0].content, R"({"count":0})");
  EXPECT_EQ(r[0].content, R"({"count":1})");
  EXPECT_NE(t[0].trace_id, 0);
  EXPECT_EQ(r[0].trace_id, t[0].trace_id);
  const auto s = tagged("P-connect_navi-S");
  ASSERT_EQ(s.size(), 1u);
  // This record carries no attempt's trace id. Its content lists the headers and a redacted URL,
  // and leaves out the form body with the token.
  EXPECT_EQ(s[0].trace_id, 0);
  EXPECT_EQ(s[0].content, R"({"header":{"VL-Negotiate":"conn=1,2;rtc=4;log=2","appid":"navi-app",)"
                          R"("vl-appkey":"navi-app"},"navi_url":")" +
                              common::http_text::redact_url(navi.navi_url()) + "\"}");
}

TEST_F(NaviAgentTest, CacheReadsBackEqualWithTheEngineTimeOfTheWrite) {
  auto& navi = server();
  NaviAnswer answer = answer_with_servers();
  navi.answer_all(NaviReply::ok(answer));
  // The local clock reads kNow + 5000 while the server time is kNow, an offset of -5000 ms. The
  // stored time must therefore be kNow; kNow + 5000 would mean the raw clock was used.
  clock->set(kNow + 5'000);
  engine->env().update_server_time(kNow);  // the server runs 5 s behind
  auto got = keep({navi.navi_url()});
  ASSERT_TRUE(got);
  const auto cached = cached_navi();
  ASSERT_TRUE(cached);
  // The cache holds the engine's own JSON form, not the service's answer, hence the other reader.
  // Equality shows that nothing in this answer is lost on the way through.
  EXPECT_EQ(NaviData::from_json_str(*cached), *got);
  EXPECT_EQ(cached_time(), kNow);
}

TEST_F(NaviAgentTest, FormValuesReachTheServiceAsSent) {
  struct Case {
    std::string token;
    std::string version;
    std::string raw;
  };
  // The first row has characters that must be escaped, the second only ones that must stay as they
  // are. The third covers a space, which becomes %20 and not "+", a two-byte UTF-8 letter escaped
  // byte by byte as %C3%A9, and a version whose "&" and "=" would otherwise add a form field "x".
  const std::vector<Case> cases = {
      {"a+b/c=", "5.1", "token=a%2Bb%2Fc%3D&v=5.1&p=Android"},
      {"AZaz09-._~", "5.1", "token=AZaz09-._~&v=5.1&p=Android"},
      {"t k\xC3\xA9n%", "5.1 beta&x=1+2#3",
       "token=t%20k%C3%A9n%25&v=5.1%20beta%26x%3D1%2B2%233&p=Android"},
  };
  for (const auto& c : cases) {
    EngineOptions options;
    options.sdk_version = c.version;
    build(options);
    record_account(c.token);
    auto& navi = server();
    ASSERT_TRUE(keep({navi.navi_url()}, c.token));
    const auto calls = navi.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, c.raw);
    EXPECT_EQ(calls[0].token, c.token);
    EXPECT_EQ(calls[0].v, c.version);
    EXPECT_EQ(calls[0].p, "Android");
  }
}

TEST_F(NaviAgentTest, HeadersFollowPlatformCloudTypeAndEnvironment) {
  struct Case {
    Platform platform;
    std::uint8_t cloud_type;
    std::string env;
    std::string negotiate;
    std::optional<std::string> env_header;
  };
  // The env header needs both a non-zero cloud type and a named environment: rows three and four
  // each have one of the two and expect no header, the last two rows have both. Among these
  // platforms only Web offers "conn=5,6".
  const std::vector<Case> cases = {
      {Platform::Web, 0, "", "conn=5,6;rtc=4;log=2", std::nullopt},
      {Platform::Electron, 0, "", "conn=1,2;rtc=4;log=2", std::nullopt},
      {Platform::Android, 0, "staging", "conn=1,2;rtc=4;log=2", std::nullopt},
      {Platform::Android, 1, "", "conn=1,2;rtc=4;log=2", std::nullopt},
      {Platform::Linux, 1, "staging", "conn=1,2;rtc=4;log=2", "staging"},
      {Platform::Web, 2, "prod", "conn=5,6;rtc=4;log=2", "prod"},
  };
  for (const auto& c : cases) {
    build({.platform = c.platform, .cloud_type = c.cloud_type, .network_env = c.env});
    auto& navi = server();
    ASSERT_TRUE(keep({navi.navi_url(c.cloud_type == 0 ? 0 : 1)}));
    const auto calls = navi.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].header("VL-Negotiate"), c.negotiate) << c.platform;
    EXPECT_EQ(calls[0].header("env"), c.env_header) << c.platform;
    EXPECT_EQ(calls[0].p, to_string(c.platform));
  }
}

TEST_F(NaviAgentTest, FirstUsableAnswerWinsAndTheRestAreAbandoned) {
  const Millis step = 1s;
  // The long second step is the yardstick below: arrivals closer together than 1 s belong to one
  // attempt and not to a retry.
  build({.navi_backoff = {0ms, step}});
  auto& failing = server();
  auto& silent = server();
  auto& good = server();
  failing.answer_all(NaviReply::with(500, "busy"));
  silent.answer_all(NaviReply::silent());
  const NaviAnswer answer = answer_with_servers();
  // The delay leaves the 500 time to come in first, so the attempt has to outlast one failed
  // request while others are still open.
  good.answer_all(NaviReply::ok(answer).after(300ms));
  // Asked one after another, the second would arrive only once the silent
  // first had timed out, many steps later.
  auto got = keep({silent.navi_url(), failing.navi_url(), good.navi_url()});
  ASSERT_TRUE(got) << got.error().name();
  EXPECT_EQ(*got, *NaviData::from_navi_str(answer.body()));
  // A count of 1 shows that the failed and the silent URL did not cost a second attempt.
  EXPECT_EQ(contents("P-connect_navi-R"), std::vector<std::string>{R"({"count":1})"});
  EXPECT_TRUE(silent.wait_closed(1, 10s)) << "the request still running is abandoned";

  // All three were asked at once, within one back-off step.
  const auto a = failing.calls().at(0).arrived;
  const auto b = silent.calls().at(0).arrived;
  const auto c = good.calls().at(0).arrived;
  EXPECT_LT(std::max({a, b, c}) - std::min({a, b, c}), step);
  const auto dev = record_texts(log);
  EXPECT_NE(std::find(dev.begin(), dev.end(),
                      "navi request failed without handler, code = 500, text = busy"),
            dev.end());
}

TEST_F(NaviAgentTest, RefusedTokenEndsTheCallAtOnce) {
  // Both statuses count as a refused token. Unlike a 500, which is retried, they end the whole
  // call even though another URL is still pending.
  for (const std::uint16_t status : {403, 401}) {
    build({});
    auto& silent = server();
    auto& refusing = server();
    silent.answer_all(NaviReply::silent());
    refusing.answer_all(NaviReply::with(status, R"({"code":30024})"));
    auto got = keep({silent.navi_url(), refusing.navi_url()});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EngineError::NaviRespTokenIncorrect) << status;
    EXPECT_TRUE(silent.wait_closed(1, 10s)) << "the other request is cancelled";
    // The last record is read because those of the previous status are still in the list.
    EXPECT_EQ(contents("P-connect_navi-E").back(), R"({"code":"NaviRespTokenIncorrect"})");
    EXPECT_EQ(contents("P-connect_navi_req_failed-S").back(),
              R"({"error":"NaviRespTokenIncorrect"})");
    EXPECT_EQ(tagged("P-connect_navi_req_failed-S").back().trace_id, 0);
    // The back-off is only 10 ms here, so a retry would soon follow; the silent server has seen
    // just the one request.
    EXPECT_EQ(silent.calls().size(), 1u) << "not retried";
    EXPECT_EQ(current_navi(), std::nullopt);
  }
}

TEST_F(NaviAgentTest, FailedAttemptIsRetriedAndTheLastRequestToEndNamesTheError) {
  // One failing first attempt and the error it must report. The retry meets the servers' default
  // answer, which is usable, so each case ends in success.
  struct Case {
    const char* what;
    std::vector<NaviReply> first;  // one per URL
    std::string code;
    std::string record;  // the start of the attempt's developer record
  };
  const std::vector<Case> cases = {
      {"500 and an answer that is not JSON",
       {NaviReply::with(500), NaviReply::with(200, "<html>navi</html>")},
       "NaviReqFailed",
       "Error: NaviReqFailed, "},
      {"an answer without userId",
       {NaviReply::with(200, R"({"code":200})")},
       "NaviReqFailed",
       "Error: NaviReqFailed, "},
      {"a single URL that times out",
       {NaviReply::silent()},
       "NaviReqTimeout",
       "HttpError: RequestTimeout"},
      {"a body cut in the middle",
       {NaviReply::cut(answer_with_servers().body())},
       "NaviReqFailed",
       "Error: NaviReqFailed, "},
      {"500 first, a time-out last",
       {NaviReply::with(500), NaviReply::silent()},
       "NaviReqTimeout",
       "HttpError: RequestTimeout"},
  };
  for (const auto& c : cases) {
    // Only a silent reply has to wait out the request time; the others get
    // one a loaded machine cannot overrun, or their answer would end as a
    // time-out. So does the retry's answer after a silent reply, which comes
    // within the same request time: 300 ms was overrun once beside a load
    // (a third attempt).
    const bool waits_out = std::any_of(c.first.begin(), c.first.end(), [](const NaviReply& r) {
      return r.reply.mode == test::HttpReply::Mode::Silent;
    });
    // A fresh engine is needed for each case: the previous one ended with data in use, and with
    // such data a failed attempt returns it instead of retrying.
    build({.navi_request = waits_out ? 2000ms : 5000ms});
    std::vector<std::string> urls;
    for (const auto& reply : c.first) {
      auto& navi = server();
      // Scripts a single reply per server, so only the first attempt fails.
      navi.answer_next({reply});
      urls.push_back(navi.navi_url());
    }
    auto got = keep(urls);
    ASSERT_TRUE(got) << c.what << ": " << got.error().name();
    // With several URLs the request that ends last decides. In the last case the 500 comes at once
    // and the silent server ends at 2000 ms, so the time-out is the one named.
    EXPECT_EQ(contents("P-connect_navi-E").back(), R"({"code":")" + c.code + "\"}") << c.what;
    EXPECT_EQ(contents("P-connect_navi-R").back(), R"({"count":2})") << c.what;
    const auto dev = record_texts(log);
    EXPECT_TRUE(std::any_of(dev.begin(), dev.end(), [&](const std::string& t) {
      return t.starts_with(c.record);
    })) << c.what;
  }
}

TEST_F(NaviAgentTest, AnswerTextsInRecordsAreCut) {
  auto& navi = server();
  const std::string page(64 * 1024, 'x');
  navi.answer_next({NaviReply::with(500, page)});
  ASSERT_TRUE(keep({navi.navi_url()}));
  const auto dev = record_texts(log);
  // The whole record must equal this text, so the cut falls at exactly 1024 characters of the
  // 65536 sent: 56 of prefix and 1024 of page make 1080, below the 2048 allowed for each record.
  const std::string cut =
      "navi request failed without handler, code = 500, text = " + std::string(1024, 'x');
  EXPECT_NE(std::find(dev.begin(), dev.end(), cut), dev.end());
  for (const auto& t : dev) {
    if (t.find("text = ") != std::string::npos) EXPECT_LT(t.size(), 2048u) << t.substr(0, 100);
  }
}

// An answer the cache file cannot take (a full disk) is used all the same:
// it stays in the login cache's memory, and the file takes it with its next
// write.
TEST_F(NaviAgentTest, AnswerTheCacheCannotWriteIsUsedAndWrittenLater) {
  auto& navi = server();
  const NaviAnswer answer = answer_with_servers();
  navi.answer_all(NaviReply::ok(answer));
  // A folder in place of "global.kv" makes every rewrite fail.
  const auto file = std::filesystem::path(engine->engine_config().store_path) / "global.kv";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "x");
  auto got = keep({navi.navi_url()});
  ASSERT_TRUE(got) << got.error().name();
  EXPECT_EQ(*got, NaviData::from_navi_str(answer.body()));
  EXPECT_EQ(current_navi(), NaviData::from_navi_str(answer.body()));
  // Can only come from memory, as a folder still stands where the file belongs.
  const auto cached = cached_navi();
  ASSERT_TRUE(cached);
  // The failed write does not count as a failed attempt, so the service is not asked again.
  EXPECT_EQ(navi.calls().size(), 1u);
  const auto dev = record_texts(log);
  EXPECT_NE(std::find(dev.begin(), dev.end(),
                      "navi answer in use but not written to the cache: KvStoreIOError"),
            dev.end());

  // The folder has an entry inside, which a plain remove() would refuse to delete.
  std::filesystem::remove_all(file);
  // Writes an unrelated value. That one write must bring the navigation entries to disk too,
  // without another fetch.
  run_value(rt, [](GlobalStore s) -> asio::awaitable<bool> {
    co_await s.set_report_active_info_cache_timestamp(1);
    co_return true;
  }(store()));
  // Reads the file itself, because asking the store would only show what it holds in memory.
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(text.find("login_cache.navi_data"), std::string::npos);
  EXPECT_NE(text.find("login_cache.navi_timestamp"), std::string::npos);
}

// Fails every attempt against `table` until `attempts` have come (false
// when they did not within the wait, which only ends a failing run), each
// gap at least its step; the attempts' arrival times.
class BackOff : public NaviAgentTest {
 protected:
  bool attempts_follow(const std::vector<Millis>& table, std::size_t attempts) {
    build({.navi_backoff = table});
    auto& navi = server();
    navi.answer_all(NaviReply::with(500));
    auto running = start_fetch({navi.navi_url()});
    // Returns early once enough requests have arrived; the 60 s bound matters only when they do
    // not.
    const bool came = navi.wait_calls(attempts, 60s);
    EXPECT_EQ(cancel(running), EngineError::ConnectionCancel);
    const auto calls = navi.calls();
    // Skipped when too few calls came, since the indexes below would run past the list. The gaps
    // are checked only from below, as a loaded machine may stretch them.
    for (std::size_t i = 1; came && i < attempts; ++i) {
      EXPECT_GE(calls[i].arrived - calls[i - 1].arrived, Timeouts::backoff_at(table, i))
          << "attempt " << i;
    }
    return came;
  }
};

// The production steps, a hundred times shorter, and past the last one
// used an hour: an agent a stage ahead (a step counted one off) waits that
// hour before its last attempt, which never comes.
TEST_F(BackOff, FollowsTheTable) {
  const Timeouts production;
  EXPECT_EQ(production.navi_request, 5s);
  EXPECT_EQ(production.navi_backoff,
            (std::vector<Millis>{0s, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s}));
  // Dividing by 100 turns 1 s into 10 ms and 128 s into 1280 ms. The nine attempts then need about
  // 2.55 s of waiting, well inside the 60 s bound.
  std::vector<Millis> table;
  for (const Millis step : production.navi_backoff) table.push_back(step / 100);
  // Taken before the hour is appended, so the expected attempts use the real steps and none of
  // them waits for the extra one.
  const std::size_t attempts = table.size();
  table.push_back(Millis{3'600'000});
  EXPECT_TRUE(attempts_follow(table, attempts)) << "an attempt waited a step too long";
  const auto t = contents("P-connect_navi-T");
  ASSERT_GE(t.size(), attempts);
  for (std::size_t i = 0; i < attempts; ++i) {
    EXPECT_EQ(t[i], R"({"count":)" + std::to_string(i) + "}");
  }
  EXPECT_TRUE(contents("P-connect_navi-R").empty());
}

// Past its last entry the table's last step repeats: the attempts go on,
// none sooner than it.
TEST_F(BackOff, RepeatsItsLastStep) {
  // Six attempts have five gaps, at least 10, 40, 40, 40 and 40 ms; the last three lie past the
  // end of the table.
  EXPECT_TRUE(attempts_follow({Millis{0}, Millis{10}, Millis{40}}, 6));
}

TEST_F(NaviAgentTest, FailedAttemptWithDataInUseGivesThatDataAndCachesNothing) {
  NaviData in_use;
  in_use.user_id = "cached-user";
  // Puts the data straight into use without touching the login cache, so the empty cache checked
  // below shows that the failed fetch wrote nothing there either.
  run_value(rt, [](EngineContext& e, NaviData d) -> asio::awaitable<bool> {
    co_await e.env().set_navi_data(e.status_manager(), std::move(d));
    co_return true;
  }(*engine, in_use));
  auto& navi = server();
  navi.answer_all(NaviReply::with(503));
  auto got = keep({navi.navi_url()});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, in_use);
  // One request only: with data at hand the failure is not retried, although the default table
  // would allow a retry after 10 ms.
  EXPECT_EQ(navi.calls().size(), 1u);
  EXPECT_EQ(
      contents("P-connect_navi_req_failed_cache-S"),
      std::vector<std::string>{R"({"description":"request navi failed, but cache is available"})"});
  EXPECT_EQ(cached_navi(), std::nullopt);
  EXPECT_EQ(cached_time(), std::nullopt);
}

TEST_F(NaviAgentTest, NewerFetchCancelsTheOneSleepingBetweenAttempts) {
  // The 60 s step keeps the first fetch asleep long enough for the second one to find it there.
  build({.navi_backoff = {0ms, 60s}});
  auto& navi = server();
  navi.answer_next({NaviReply::with(500)});
  auto first = start_fetch({navi.navi_url()});
  ASSERT_TRUE(navi.wait_calls(1, 10s));
  // It sleeps once its second attempt has begun.
  for (int i = 0; i < 2000 && tagged("P-connect_navi-T").size() < 2; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(tagged("P-connect_navi-T").size(), 2u);
  auto second = start_fetch({navi.navi_url()});
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), EngineError::ConnectionCancel);
  auto got = second.get();
  ASSERT_TRUE(got) << got.error().name();
  // One request from each fetch. The first fetch's second attempt was cancelled in its sleep and
  // did not reach the server.
  EXPECT_EQ(navi.calls().size(), 2u);
}

TEST_F(NaviAgentTest, EmptyUrlListFailsAtOnceAndSendsNothing) {
  auto got = keep({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EngineError::NaviReqFailed);
  // Neither record exists, so the call ended before an attempt was begun.
  EXPECT_TRUE(tagged("P-connect_navi-T").empty());
  EXPECT_TRUE(tagged("P-connect_navi-S").empty());
}

TEST_F(NaviAgentTest, AnswerForAnAccountNoLongerCurrentChangesNothing) {
  auto& navi = server();
  navi.answer_all(NaviReply::ok(answer_with_servers()).hold());
  record_account("token-a");
  auto running = start_fetch({navi.navi_url()}, "token-a");
  // The request must have reached the server under token-a before the account changes; the held
  // answer then arrives after the switch.
  ASSERT_TRUE(navi.wait_calls(1, 10s));
  record_account("token-b");
  navi.release();
  // The caller still receives its data; only the engine's state and the cache are left alone.
  ASSERT_TRUE(running.get());
  EXPECT_EQ(current_navi(), std::nullopt);
  EXPECT_EQ(cached_navi(), std::nullopt) << "nothing under B";
  EXPECT_EQ(cached_time(), std::nullopt);
  // Switches back so that the cache is read for the first account as well.
  record_account("token-a");
  EXPECT_EQ(cached_navi(), std::nullopt) << "nor under A";
}

TEST_F(NaviAgentTest, HttpsVerifiesTheServiceWithTheHostsRoots) {
  auto& trusted = server(HttpTestServer::Transport::Tls);
  ASSERT_TRUE(keep({trusted.navi_url()}));

  // Each cloud type uses its own navigation URL, so certificate checking is covered for both.
  for (const std::uint8_t cloud_type : {0, 1}) {
    build({.cloud_type = cloud_type, .roots_pem = ""});
    auto& unknown = server(HttpTestServer::Transport::Tls);
    // The refused handshakes count as errors of this server, which TearDown would otherwise
    // report.
    expect_errors_from(unknown);
    auto running = start_fetch({unknown.navi_url(cloud_type)});
    // A second error means a second handshake was tried: a certificate failure is retried like
    // other failed requests, so the fetch has to be cancelled to end.
    ASSERT_TRUE(unknown.http().wait_errors(2, 30s)) << "retried";
    EXPECT_EQ(cancel(running), EngineError::ConnectionCancel);
    EXPECT_TRUE(unknown.calls().empty()) << "no request passed the handshake";
    EXPECT_EQ(contents("P-connect_navi-E").back(), R"({"code":"NaviReqFailed"})");
  }
}

}  // namespace
}  // namespace vlim::testing
