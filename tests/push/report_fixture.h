#pragma once
// An engine whose statistics server is a navigation test server, for the
// device and push-token report tests: the report tasks run on a runtime of
// their own, the wall clock is set by hand, and every record is kept and
// scanned for secrets when a test ends.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/http_text.h"
#include "common/stack_capture.h"
#include "engine/src/engine_config/engine_config.h"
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

using namespace std::chrono_literals;

inline constexpr const char* kReportAppKey = "abcdefgh12345678";
inline constexpr const char* kLoginToken = "login+token/secret=";
// Tuesday, 14 November 2023, 22:13:20 UTC: ISO week 46.
inline constexpr std::int64_t kReportNow = 1'700'000'000'000;

struct ReportOptions {
  std::string app_key = kReportAppKey;
  std::string device_id = "dev1";
  // Null: the test server's address.
  std::optional<std::string> statistic_server;
  Millis http_report = 30s;  // generous: only time-out tests shorten it
};

class ReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clear_proxies();
    // Failed attempts write error records with a call stack, which costs
    // seconds under the sanitizers.
    ::setenv(common::kStackCaptureEnv, "0", 1);
  }

  ReportTest() { build({}); }

  ~ReportTest() override {
    rt.stop();
    engine.reset();
  }

  void TearDown() override {
    if (!faulty_) EXPECT_EQ(stats.errors(), std::vector<std::string>{});
    std::vector<std::string> texts;
    for (const auto& r : records()) texts.push_back(r.tag + " " + r.content);
    dev_texts();
    texts.insert(texts.end(), dev_seen_.begin(), dev_seen_.end());
    for (const auto& secret : secrets_) {
      for (const auto& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }

  void build(ReportOptions options) {
    engine.reset();
    EngineBuilderParam param(options.app_key, Platform::Android, options.device_id, "com.example", "5.1", "X", "M", "13", {},
                             "1.0");
    const std::string folder = (dir.path() / ("store" + std::to_string(++builds_))).string();
    EngineConfig config = EngineConfig::new_from_builder(
        std::move(param), "0.17.1", 0, folder, folder + "/file", {"unused"},
        options.statistic_server.value_or(stats.base_url()), "", false, false, false, "");
    Timeouts timeouts;
    timeouts.http_report = options.http_report;
    auto global = GlobalStore::try_new(config.store_path).value();
    engine = std::make_shared<EngineContext>(logs.logger(), SupportedMessageTypes{},
                                             std::move(config), std::move(timeouts), clock, pool,
                                             std::make_unique<GlobalStore>(std::move(global)));
    // A login in progress: its token must reach no record either.
    run_value(rt, [](GlobalStore s) -> asio::awaitable<bool> {
      co_await s.set_login_cache_app_key_and_token_to_memory(kReportAppKey, kLoginToken);
      co_return true;
    }(store()));
  }

  // The developer-log texts written since the last call; all of them are
  // scanned for secrets at the end.
  std::vector<std::string> dev_texts() {
    auto texts = record_texts(log);
    dev_seen_.insert(dev_seen_.end(), texts.begin(), texts.end());
    return texts;
  }

  // The test injects refusals of the server.
  void expect_server_errors() { faulty_ = true; }
  // Texts no record may hold.
  void keep_secret(std::string text) { secrets_.push_back(std::move(text)); }

  GlobalStore store() { return engine->global_store().value(); }

  void set_navi_data() {
    run_value(rt, [](EngineContext& e) -> asio::awaitable<bool> {
      co_await e.env().set_navi_data(e.status_manager(), NaviData{});
      co_return true;
    }(*engine));
  }

  // Every structured record so far.
  const std::vector<logging::LogInfo>& records() { return logs.kept(); }
  std::vector<logging::LogInfo> tagged(std::string_view tag) { return logs.tagged(tag); }
  std::vector<std::string> contents(std::string_view tag) { return logs.contents(tag); }
  // Waits until `count` records carry `tag` (a detached report has ended
  // once its final record is written).
  std::vector<logging::LogInfo> wait_tagged(std::string_view tag, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto found = tagged(tag);
      if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(10ms);
    }
  }

  test::DevLogRecorder& log = test::DevLogRecorder::install();
  test::TempDir dir;
  std::shared_ptr<ManualWallClock> clock = std::make_shared<ManualWallClock>(kReportNow);
  test::LogListenerRecords logs;
  test::NaviTestServer stats{kReportAppKey};
  Runtime rt{2};
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
  std::shared_ptr<EngineContext> engine;

 private:
  bool faulty_ = false;
  std::vector<std::string> secrets_{kLoginToken};
  std::vector<std::string> dev_seen_;
  int builds_ = 0;
};

}  // namespace vlim::testing
