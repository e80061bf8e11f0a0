#pragma once
// The engine, the navigation fake and the link test server that the tests
// of connecting share: an engine context over a temporary store, an account
// recorded as the connect operation records it, and helpers for the login
// cache, the user database and the records. Every test ends with a scan that
// finds the login token in no record and no file.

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
#include <thread>
#include <vector>

#include "common/http_text.h"
#include "common/stack_capture.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/connection/connect_once.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "engine/src/vmsp/vmsp_def.h"
#include "tests/network/http_test_util.h"
#include "tests/support/log_listener_records.h"
#include "tests/support/manual_clock.h"
#include "tests/support/navi_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"
#include "tests/support/user_db_fixture.h"
#include "tests/support/vmsp_test_server.h"

namespace vlim::testing {

using namespace std::chrono_literals;
using test::NaviAnswer;
using test::NaviReply;
using test::NaviTestServer;
using test::VmspTestServer;

constexpr const char* kAppKey = "abcdefgh12345678";
constexpr const char* kToken = "tok+en/se=cret";
constexpr const char* kUser = "test-user";  // the user the VMSP test server confirms
// Tuesday, 14 November 2023, 22:13:20 UTC: ISO week 46.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The production time-outs, but for the navigation request: its three
// TLS handshakes and answers take seconds under the sanitizers on a busy
// machine, and a request that runs out is asked again (a second call, or a
// handshake the server sees cut). A test of that time-out sets its own.
inline Timeouts connection_timeouts() {
  Timeouts t;
  t.navi_request = Millis{30'000};
  return t;
}

struct EngineOptions {
  Platform platform = Platform::Android;
  std::optional<NetworkType> network = NetworkType::Wifi;
  std::uint8_t cloud_type = 0;
  std::vector<std::string> navi_servers;  // empty: the navigation fake
  Timeouts timeouts = connection_timeouts();
  bool enable_group_call = false;
};

class ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clear_proxies();
    // Failed attempts write error records with a call stack, which costs
    // seconds under the sanitizers.
    ::setenv(common::kStackCaptureEnv, "0", 1);
  }

  ConnectionTest() {
    vmsp_port = vmsp.listen(VmspTestServer::Behavior::Accept);
    navi.answer_all(NaviReply::ok(NaviAnswer{}.server(vmsp_port, 1, 1)));
    build({});
  }

  ~ConnectionTest() override {
    if (engine) {
      run_value(rt, release(engine));
      // Work still in flight (a pushed message being stored) ends before the
      // runtime it reports to stops.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (engine.use_count() > 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    rt.stop();
    engine.reset();
  }

  void TearDown() override {
    if (!navi_faulty_) EXPECT_EQ(navi.errors(), std::vector<std::string>{});
    if (!vmsp_faulty_) EXPECT_TRUE(vmsp.no_errors());
    // No record and no file holds a login token.
    std::vector<std::string> texts;
    for (const auto& r : logs.kept()) texts.push_back(r.tag + " " + r.content);
    for (auto& t : record_texts(log)) texts.push_back(std::move(t));
    for (const auto& dir_entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (dir_entry.is_regular_file() && dir_entry.path().filename() == "global.kv") {
        texts.push_back(read_file(dir_entry.path()));
      }
    }
    for (const auto& token : tokens_) {
      for (const auto& form : {token, common::http_text::percent_encode(token)}) {
        for (const auto& text : texts) EXPECT_EQ(text.find(form), std::string::npos) << text;
      }
    }
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static asio::awaitable<bool> release(std::shared_ptr<EngineContext> e) {
    co_await e->connect_context().release_connection_context();
    co_return true;
  }

  void build(EngineOptions options) {
    if (engine) run_value(rt, release(engine));
    engine.reset();
    EngineBuilderParam param(kAppKey, options.platform, "dev1", "com.example", "5.1", "X", "M",
                             "13", {}, "1.0");
    store_path = (dir.path() / ("store" + std::to_string(++builds_))).string();
    auto servers = options.navi_servers;
    if (servers.empty()) servers.push_back(navi.base_url());
    EngineConfig config = EngineConfig::new_from_builder(
        std::move(param), "0.17.1", options.cloud_type, store_path, store_path + "/file",
        std::move(servers), navi.base_url(), "", false, options.enable_group_call, false, "");
    config.trusted_roots_pem = test::test_certificates().ca_pem;
    auto global = GlobalStore::try_new(config.store_path).value();
    engine = std::make_shared<EngineContext>(
        logs.logger(), InnerMessageContentRegister::support_message_type(), std::move(config),
        options.timeouts, clock, pool, std::make_unique<GlobalStore>(std::move(global)));
    statuses = std::make_shared<test::TestUserDb::Statuses>();
    run_value(rt, setup(engine, statuses, options.network));
    record_account(kToken);
  }

  static asio::awaitable<bool> setup(std::shared_ptr<EngineContext> e,
                                     std::shared_ptr<test::TestUserDb::Statuses> heard,
                                     std::optional<NetworkType> network) {
    co_await test::record_database_status(*e, std::move(heard));
    if (network) co_await e->env().set_network_type(*network);
    // The device report of this week is done: tests of other stages see no
    // report traffic.
    co_await e->global_store()->set_report_active_info_cache_timestamp(kNow);
    co_return true;
  }

  GlobalStore store() { return engine->global_store().value(); }

  // The account that connects, as the connect operation records it first.
  void record_account(const std::string& token) {
    keep_secret(token);
    run_value(rt, [](GlobalStore s, std::string t) -> asio::awaitable<bool> {
      co_await s.set_login_cache_app_key_and_token_to_memory(kAppKey, t);
      co_return true;
    }(store(), token));
  }

  // A token that no record or file may hold.
  void keep_secret(const std::string& token) { tokens_.push_back(token); }

  void cache_user(std::string user) {
    ASSERT_TRUE(run_value(rt, [](GlobalStore s, std::string u) -> asio::awaitable<Result<void>> {
      co_return co_await s.set_login_cache_user_id(u);
    }(store(), std::move(user))));
  }

  // Navigation data in the login cache, stored at `stored_at` (server time);
  // 0 reads as no stored time.
  void cache_navi(std::int64_t stored_at, NaviAnswer answer = {}) {
    if (answer.servers.empty()) answer.server(vmsp_port, 1, 1);
    const auto text = NaviData::from_navi_str(answer.body()).value().to_json_string().value();
    ASSERT_TRUE(run_value(
        rt, [](GlobalStore s, std::string t, std::int64_t at) -> asio::awaitable<Result<void>> {
          co_return co_await s.set_login_cache_navi_data(t, at);
        }(store(), text, stored_at)));
  }

  Result<void> open_db(std::string user) {
    return run_value(
        rt, [](std::shared_ptr<EngineContext> e, std::string u) -> asio::awaitable<Result<void>> {
          co_return co_await e->db_agent().try_open(e, app_store_folder(e->engine_config()), u);
        }(engine, std::move(user)));
  }

  std::optional<std::string> open_user() {
    return run_value(
        rt, [](std::shared_ptr<EngineContext> e) -> asio::awaitable<std::optional<std::string>> {
          co_return co_await e->db_agent().get_user_id();
        }(engine));
  }

  // The open and close notices the host heard since the last call (a new
  // database also announces its schema upgrade).
  std::vector<DatabaseStatus> heard() {
    std::lock_guard lock(statuses->mutex);
    std::vector<DatabaseStatus> out;
    for (const auto code : std::exchange(statuses->codes, {})) {
      if (code == DatabaseStatus::Opened || code == DatabaseStatus::OtherUserClosed) {
        out.push_back(code);
      }
    }
    return out;
  }

  Result<std::string> attempt(std::string token = kToken, bool kick = false) {
    return run_value(rt, connect_once(engine, std::move(token), kick));
  }

  // The records since the last forget(); the secret scan reads them all.
  std::vector<logging::LogInfo> tagged(std::string_view tag) {
    std::vector<logging::LogInfo> out;
    const auto& all = logs.kept();
    for (std::size_t i = mark_; i < all.size(); ++i) {
      if (all[i].tag == tag) out.push_back(all[i]);
    }
    return out;
  }
  std::vector<std::string> tags() {
    std::vector<std::string> out;
    const auto& all = logs.kept();
    for (std::size_t i = mark_; i < all.size(); ++i) out.push_back(all[i].tag);
    return out;
  }
  std::vector<std::string> contents(std::string_view tag) {
    std::vector<std::string> out;
    for (const auto& r : tagged(tag)) out.push_back(r.content);
    return out;
  }
  void forget() { mark_ = logs.kept().size(); }
  // Position of the first record of `tag`, or the number of records.
  std::size_t first(const std::vector<std::string>& all, std::string_view tag) {
    return static_cast<std::size_t>(std::find(all.begin(), all.end(), tag) - all.begin());
  }

  std::vector<test::ReceivedFrame> connects() {
    std::vector<test::ReceivedFrame> out;
    for (auto& f : vmsp.frames()) {
      if (f.type == test::frame_type::kConnect) out.push_back(std::move(f));
    }
    return out;
  }

  test::DevLogRecorder& log = test::DevLogRecorder::install();
  test::TempDir dir;
  std::shared_ptr<ManualWallClock> clock = std::make_shared<ManualWallClock>(kNow);
  test::LogListenerRecords logs;
  NaviTestServer navi{kAppKey, test::HttpTestServer::Transport::Tls};
  VmspTestServer vmsp;
  std::uint16_t vmsp_port = 0;
  Runtime rt{4};
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
  std::shared_ptr<EngineContext> engine;
  std::shared_ptr<test::TestUserDb::Statuses> statuses;
  std::string store_path;
  bool navi_faulty_ = false;
  bool vmsp_faulty_ = false;

 private:
  std::size_t mark_ = 0;
  std::vector<std::string> tokens_;
  int builds_ = 0;
};

}  // namespace vlim::testing
