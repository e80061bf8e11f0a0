// The engine's own C functions as a host calls them: argument checks and
// their codes, connect and disconnect against the strict servers, the
// listeners with their cells, and a destroy after which nothing of the
// engine calls the host.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/database_status.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/platform/thread_role.h"
#include "engine/src/status/status_manager.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/c_api/c_host_recorder.h"
#include "tests/support/process_threads.h"
#include "vlim.h"

namespace vlim::test {
namespace {

using namespace std::chrono_literals;

void on_connect(void* c, std::int32_t code, const char* user) {
  recorder_of(c).add(c, code, user == nullptr ? "<null>" : user);
}
void on_code(void* c, std::int32_t code) {
  recorder_of(c).add(c, code, "");
}
void on_status(void* c, std::int32_t status) {
  recorder_of(c).add(c, status, "");
}
void on_log(void* c, const VlimLogInfo* info) {
  recorder_of(c).add(c, info->level, std::string(info->tag) + " " + info->content);
}

// Raises a connection status and a database status through the engine's
// own slots, as its reporting code does.
void raise_statuses(VlimEngine* engine, DatabaseStatus db_status) {
  auto& manager = engine->sync.context()->status_manager();
  if (auto g = manager.connection_status_listener()->permit(); *g) {
    (**g)(ConnectionStatus::connecting());
  }
  if (auto g = manager.database_status_listener().permit(); *g) (**g)(db_status);
}

VlimInsertLogInfo host_record(char* tag, char* content) {
  return VlimInsertLogInfo{1, 0, 3, tag, content, 0, nullptr};
}

// A failed navigation is tried again only after ten minutes.
Timeouts slow_retries() {
  Timeouts slow = fixture_timeouts();
  slow.navi_backoff = {Millis{0}, Millis{600'000}};
  slow.connect_backoff = {Millis{0}, Millis{600'000}};
  return slow;
}

class CEngine : public CBuiltEngine {
 protected:
  std::pair<std::int32_t, std::string> c_connect(VlimEngine* engine,
                                                 const char* token = kFixtureToken) {
    keep_secret(token);
    auto& got = outliving<CCallRecorder>();
    vlim_engine_connect(engine, token, 0, &got, on_connect);
    EXPECT_TRUE(got.wait_for(1));
    auto calls = got.calls();
    return calls.empty() ? std::pair{-1, std::string()} : std::pair{calls[0].code, calls[0].values};
  }
};

TEST_F(CEngine, ANullHandleIsRefusedEverywhere) {
  char* text = nullptr;
  VlimConnectionStatus number{};
  std::int64_t delta = 0;
  VlimPushTokenInfo token{};
  VlimInsertLogInfo record{};
  const std::int32_t codes[] = {
      vlim_destroy_engine(nullptr),
      vlim_engine_get_sdk_version(nullptr, &text),
      vlim_engine_get_user_id(nullptr, &text),
      vlim_engine_get_connection_status(nullptr, &number),
      vlim_engine_get_delta_time(nullptr, &delta),
      vlim_engine_set_device_id(nullptr, "d"),
      vlim_engine_set_push_token(nullptr, &token, 1),
      vlim_engine_notify_app_state_changed(nullptr, 0),
      vlim_engine_notify_network_changed(nullptr, 0),
      vlim_engine_set_connection_status_listener(nullptr, nullptr, on_status),
      vlim_engine_set_database_status_listener(nullptr, nullptr, on_status),
      vlim_engine_set_cmp_send_listener(nullptr, nullptr, on_status),
      vlim_engine_set_log_listener(nullptr, nullptr, on_log),
      vlim_engine_set_log_filter(nullptr, 1),
      vlim_engine_insert_log(nullptr, &record),
  };
  for (const auto code : codes) EXPECT_EQ(code, VlimEngineError_InvalidArgumentEngineSync);
  EXPECT_EQ(text, nullptr);

  // Queued refusals come once, on the process's pool, the engine first.
  auto& connect = outliving<CCallRecorder>();
  auto& disconnect = outliving<CCallRecorder>();
  vlim_engine_connect(nullptr, nullptr, -1, &connect, on_connect);
  vlim_engine_disconnect(nullptr, 2, &disconnect, on_code);
  ASSERT_TRUE(connect.wait_for(1));
  ASSERT_TRUE(disconnect.wait_for(1));
  for (auto* recorder : {&connect, &disconnect}) {
    const auto calls = recorder->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, VlimEngineError_InvalidArgumentEngineSync);
    EXPECT_EQ(calls[0].role, ThreadRole::CallbackPool);
  }
  EXPECT_EQ(connect.calls()[0].values, "<null>");
}

TEST_F(CEngine, ArgumentChecksOfAnEngine) {
  VlimEngine* engine = c_engine();
  char* text = reinterpret_cast<char*>(0x1);
  VlimConnectionStatus number{};
  VlimPushTokenInfo tokens[2] = {{const_cast<char*>("fcm"), const_cast<char*>("t1")},
                                 {nullptr, const_cast<char*>("t2")}};
  struct Case {
    const char* what;
    std::int32_t code;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"version out", vlim_engine_get_sdk_version(engine, nullptr), 34424},
      {"user id out", vlim_engine_get_user_id(engine, nullptr), 34437},
      {"status out", vlim_engine_get_connection_status(engine, nullptr), 34423},
      {"delta out", vlim_engine_get_delta_time(engine, nullptr), 99999},
      {"device id", vlim_engine_set_device_id(engine, nullptr), 34403},
      {"tokens null", vlim_engine_set_push_token(engine, nullptr, 1), 34418},
      {"tokens count 0", vlim_engine_set_push_token(engine, tokens, 0), 34418},
      {"second push type", vlim_engine_set_push_token(engine, tokens, 2), 34419},
      {"app state 4", vlim_engine_notify_app_state_changed(engine, 4), 34225},
      {"app state -1", vlim_engine_notify_app_state_changed(engine, -1), 34225},
      {"network 7", vlim_engine_notify_network_changed(engine, 7), 34225},
      {"network -1", vlim_engine_notify_network_changed(engine, -1), 34225},
      {"log record", vlim_engine_insert_log(engine, nullptr), 34414},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code, c.expected) << c.what;
  tokens[1].push_type = const_cast<char*>("hms");
  tokens[0].token = nullptr;
  EXPECT_EQ(vlim_engine_set_push_token(engine, tokens, 2), 34420);

  EXPECT_EQ(vlim_engine_get_sdk_version(engine, &text), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "0.17.1");
  vlim_free_char(text);
  EXPECT_EQ(vlim_engine_get_user_id(engine, &text), 0);  // before any connect
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(vlim_engine_get_connection_status(engine, &number), 0);
  EXPECT_EQ(number, VlimConnectionStatus_Idle);
  for (const int state : {1, 0}) EXPECT_EQ(vlim_engine_notify_app_state_changed(engine, state), 0);
  EXPECT_EQ(vlim_engine_set_device_id(engine, "host-device"), 0);

  // A negative time-out queues nothing.
  auto& refused = outliving<CCallRecorder>();
  vlim_engine_connect(engine, kFixtureToken, -1, &refused, on_connect);
  ASSERT_TRUE(refused.wait_for(1));
  EXPECT_EQ(refused.calls()[0].code, VlimEngineError_InvalidArgumentTimeoutSeconds);
  auto& no_token = outliving<CCallRecorder>();
  vlim_engine_connect(engine, nullptr, 0, &no_token, on_connect);
  ASSERT_TRUE(no_token.wait_for(1));
  EXPECT_EQ(no_token.calls()[0].code, VlimEngineError_InvalidArgumentToken);
  EXPECT_EQ(vmsp.connection_count(), 0);
}

TEST_F(CEngine, ConnectReportsItsStatusesAndDisconnectModes) {
  VlimEngine* engine = c_engine();
  auto& statuses = outliving<CCallRecorder>();
  ASSERT_EQ(vlim_engine_set_connection_status_listener(engine, &statuses, on_status), 0);

  struct Case {
    std::int32_t mode;
    std::uint16_t sent;
  };
  const Case cases[] = {{2, 2}, {0, 4}, {1, 4}, {3, 4}, {4, 4}};
  for (const auto& c : cases) {
    const auto [code, user] = c_connect(engine);
    ASSERT_EQ(code, 0) << c.mode;
    if (c.mode == cases[0].mode) {
      // The store's first connect reports the device, to this machine's
      // statistics service and nowhere else.
      ASSERT_TRUE(navi.wait_report_calls(1, 60s));
      EXPECT_EQ(navi.report_calls()[0].path, "/active.json");
    }
    EXPECT_EQ(user, kFixtureUser);
    char* id = nullptr;
    EXPECT_EQ(vlim_engine_get_user_id(engine, &id), 0);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id, kFixtureUser);
    vlim_free_char(id);
    VlimConnectionStatus status{};
    EXPECT_EQ(vlim_engine_get_connection_status(engine, &status), 0);
    EXPECT_EQ(status, VlimConnectionStatus_Connected);

    auto& done = outliving<CCallRecorder>();
    vlim_engine_disconnect(engine, c.mode, &done, on_code);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(done.calls()[0].code, 0);
    EXPECT_EQ(done.calls()[0].role, ThreadRole::CallbackPool);
    const auto frame = vmsp.expect(frame_type::kDisconnect, 10s);
    ASSERT_TRUE(frame.has_value()) << c.mode;
    EXPECT_EQ(frame->disconnect_mode, c.sent) << c.mode;
  }
  std::vector<std::int32_t> seen;
  for (const auto& call : statuses.calls()) seen.push_back(call.code);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], VlimConnectionStatus_Connecting);
  EXPECT_EQ(seen[1], VlimConnectionStatus_Connected);
}

TEST_F(CEngine, ABlockingCallFromAListenerIsRefusedAtOnce) {
  VlimEngine* engine = c_engine();
  struct Probe {
    VlimEngine* engine;
    CCallRecorder answers;
  };
  auto& probe = outliving<Probe>(engine);
  auto listener = [](void* c, std::int32_t) {
    auto& p = *static_cast<Probe*>(c);
    char* id = nullptr;
    p.answers.add(c, vlim_engine_get_user_id(p.engine, &id), "");
  };
  ASSERT_EQ(vlim_engine_set_connection_status_listener(engine, &probe, listener), 0);
  raise_statuses(engine, DatabaseStatus::Opened);  // on this thread: allowed
  EXPECT_EQ(c_connect(engine).first, 0);
  ASSERT_TRUE(probe.answers.wait_for(2));
  const auto answers = probe.answers.calls();
  EXPECT_EQ(answers[0].code, 0);
  EXPECT_EQ(answers[1].code, VlimEngineError_NotSupportedYet);
  ASSERT_EQ(vlim_engine_set_connection_status_listener(engine, nullptr, nullptr), 0);
}

TEST_F(CEngine, AReplacedListenerIsNeverCalledAgain) {
  VlimEngine* engine = c_engine();
  auto& old_db = outliving<CCallRecorder>();
  auto& new_db = outliving<CCallRecorder>();
  // A blocking call runs after the queued job that installed the listener,
  // so each status below is raised with a known listener in place.
  VlimConnectionStatus status{};
  ASSERT_EQ(vlim_engine_set_database_status_listener(engine, &old_db, on_status), 0);
  ASSERT_EQ(vlim_engine_get_connection_status(engine, &status), 0);
  raise_statuses(engine, DatabaseStatus::UpgradeStarted);
  ASSERT_EQ(old_db.calls().size(), 1u);
  ASSERT_EQ(vlim_engine_set_database_status_listener(engine, &new_db, on_status), 0);
  ASSERT_EQ(vlim_engine_get_connection_status(engine, &status), 0);
  raise_statuses(engine, DatabaseStatus::UpgradeFailed);
  ASSERT_EQ(new_db.calls().size(), 1u);
  EXPECT_EQ(new_db.calls()[0].code, 5);
  EXPECT_EQ(old_db.calls().size(), 1u);

  // The log listener: set, a record reaches it; cleared, nothing more.
  auto& logs = outliving<CCallRecorder>();
  char tag[] = "host-tag";
  char content[] = "{}";
  const VlimInsertLogInfo record = host_record(tag, content);
  ASSERT_EQ(vlim_engine_set_log_listener(engine, &logs, on_log), 0);
  ASSERT_EQ(vlim_engine_insert_log(engine, &record), 0);
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& c : logs.calls()) {
      if (c.values == "host-tag {}") return true;
    }
    return false;
  }));
  ASSERT_EQ(vlim_engine_set_log_listener(engine, nullptr, nullptr), 0);
  const std::size_t heard = logs.calls().size();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(vlim_engine_insert_log(engine, &record), 0);
  EXPECT_EQ(vlim_destroy_engine(take_engine()), 0);  // every queued record dispatched
  EXPECT_EQ(logs.calls().size(), heard);
}

TEST_F(CEngine, TheLogListenerHearsTheConnectAndTheFilter) {
  VlimEngine* engine = c_engine();
  auto& logs = outliving<CCallRecorder>();
  ASSERT_EQ(vlim_engine_set_log_listener(engine, &logs, on_log), 0);
  EXPECT_EQ(c_connect(engine).first, 0);
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& c : logs.calls()) {
      if (c.values.starts_with("P-connect-T ")) return true;
    }
    return false;
  }));
  ASSERT_EQ(vlim_engine_set_log_filter(engine, 1), 0);
  char info_tag[] = "host-info";
  char error_tag[] = "host-error";
  char content[] = "{}";
  VlimInsertLogInfo info = host_record(info_tag, content);
  VlimInsertLogInfo error = host_record(error_tag, content);
  error.level = 1;
  ASSERT_EQ(vlim_engine_insert_log(engine, &info), 0);
  ASSERT_EQ(vlim_engine_insert_log(engine, &error), 0);
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& c : logs.calls()) {
      if (c.values == "host-error {}") return true;
    }
    return false;
  }));
  for (const auto& c : logs.calls()) EXPECT_NE(c.values, "host-info {}");
  ASSERT_EQ(vlim_engine_set_log_listener(engine, nullptr, nullptr), 0);
}

// The host's network numbers become the engine's, which counts its mobile
// kinds first (kept once a user has connected).
TEST_F(CEngine, NetworkNoticesReachTheEngineRenumbered) {
  // Each change reconnects; the teardown may cut the last reconnect's TLS
  // handshake, which the server records.
  vmsp_faulty();
  VlimEngine* engine = c_engine();
  ASSERT_EQ(c_connect(engine).first, 0);
  const auto stored = [&] {
    auto task = [](std::shared_ptr<EngineContext> e) -> boost::asio::awaitable<int> {
      const auto type = co_await e->env().get_network_type();
      co_return type ? static_cast<int>(*type) : -1;
    };
    auto done = boost::asio::co_spawn(*engine->sync.context()->runtime(),
                                      task(engine->sync.context()), boost::asio::use_future);
    return done.wait_for(60s) == std::future_status::ready ? done.get() : -2;
  };
  struct Case {
    std::int32_t network;
    NetworkType engine;
  };
  const Case cases[] = {{3, NetworkType::Net2G},
                        {0, NetworkType::None},
                        {1, NetworkType::Wifi},
                        {2, NetworkType::Wired},
                        {6, NetworkType::Net5G}};
  for (const auto& c : cases) {
    ASSERT_EQ(vlim_engine_notify_network_changed(engine, c.network), 0) << c.network;
    EXPECT_TRUE(testing::wait_until([&] { return stored() == static_cast<int>(c.engine); }))
        << c.network;
  }
}

// Nothing of a destroyed engine calls the host once destroy has returned,
// and its threads are gone.
TEST_F(CEngine, DestroyWaitsForEverythingOfTheEngine) {
  const auto before = thread_ids();
  // A connect that waits for its back-off: the navigation service fails.
  VlimEngine* engine = build(builder_for_servers(true, "slow"), slow_retries());
  navi.answer_all(NaviReply::with(500));
  auto& logs = outliving<CCallRecorder>();
  ASSERT_EQ(vlim_engine_set_log_listener(engine, &logs, on_log), 0);
  char tag[] = "queued";
  char content[] = "{}";
  const VlimInsertLogInfo record = host_record(tag, content);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(vlim_engine_insert_log(engine, &record), 0);
  auto& connect = outliving<CCallRecorder>();
  keep_secret(kFixtureToken);
  vlim_engine_connect(engine, kFixtureToken, 0, &connect, on_connect);
  // Its first navigation has failed: it waits for the next attempt.
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& c : logs.calls()) {
      if (c.values.starts_with("P-connect_navi-E ")) return true;
    }
    return false;
  }));
  ASSERT_EQ(vlim_destroy_engine(engine), 0);
  const auto calls = connect.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, VlimEngineError_EngineDropped);
  const std::size_t heard = logs.calls().size();
  EXPECT_EQ(wait_threads_started_since_end(before), std::set<std::string>{});
  EXPECT_EQ(logs.calls().size(), heard);
}

// An argument error runs on the process's pool, where destroy may wait:
// it returns once the engine has ended.
TEST_F(CEngine, DestroyFromTheProcessPoolWaitsThere) {
  (void)ffi::cb_pool();
  const auto before = thread_ids();
  VlimEngine* engine = build(builder_for_servers(true, "pool"), slow_retries());
  struct Destroy {
    VlimEngine* engine;
    std::promise<std::int32_t> code;
  };
  auto& destroy = outliving<Destroy>(engine);
  vlim_engine_disconnect(nullptr, 2, &destroy, [](void* c, std::int32_t) {
    auto& d = *static_cast<Destroy*>(c);
    d.code.set_value(vlim_destroy_engine(d.engine));
  });
  auto done = destroy.code.get_future();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(wait_threads_started_since_end(before), std::set<std::string>{});
}

// Host threads replace listeners while others raise statuses and insert
// records. Once every setter thread has cleared every slot, no call may
// come, and the contexts are released (ASan and TSan see any later use).
// A log listener's setter waits until the records logged before it have
// reached the listener it replaces, so the records are inserted no faster
// than they are heard: a backlog that outgrew the dispatch would make each
// wait longer than the last.
std::atomic<bool> g_all_cleared{false};
std::atomic<int> g_late_calls{0};
std::atomic<int> g_calls{0};
std::atomic<int> g_log_calls{0};
constexpr int kLogsAhead = 256;

void load_status(void* c, std::int32_t) {
  g_calls.fetch_add(1);
  if (g_all_cleared.load()) g_late_calls.fetch_add(1);
  static_cast<std::atomic<int>*>(c)->fetch_add(1);
}
void load_log(void* c, const VlimLogInfo*) {
  g_log_calls.fetch_add(1);
  load_status(c, 0);
}

TEST_F(CEngine, ListenersReplacedUnderLoad) {
  VlimEngine* engine = c_engine();
  constexpr int kRounds = 1000;
  constexpr int kRaisesAfter = 200;
  // A log listener is set from the first record on.
  ASSERT_EQ(vlim_engine_set_log_listener(engine, &outliving<std::atomic<int>>(0), load_log), 0);
  std::vector<std::thread> setters;
  std::vector<std::unique_ptr<std::atomic<int>>> contexts_of[4];
  for (int t = 0; t < 4; ++t) {
    setters.emplace_back([engine, t, &contexts = contexts_of[t]] {
      for (int i = 0; i < kRounds; ++i) {
        auto* context = contexts.emplace_back(std::make_unique<std::atomic<int>>(0)).get();
        std::int32_t code = 0;
        switch ((t + i) % 3) {
          case 0:
            code = vlim_engine_set_connection_status_listener(engine, context, load_status);
            break;
          case 1:
            code = vlim_engine_set_database_status_listener(engine, context, load_status);
            break;
          default: code = vlim_engine_set_log_listener(engine, context, load_log); break;
        }
        EXPECT_EQ(code, 0);
      }
      // The last listeners stay until the raisers have reached one: on a
      // slow machine the setters can finish every round before a raiser
      // runs.
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (g_calls.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      EXPECT_EQ(vlim_engine_set_connection_status_listener(engine, nullptr, nullptr), 0);
      EXPECT_EQ(vlim_engine_set_database_status_listener(engine, nullptr, nullptr), 0);
      EXPECT_EQ(vlim_engine_set_log_listener(engine, nullptr, nullptr), 0);
    });
  }
  std::atomic<bool> setters_done{false};
  std::atomic<int> logs_inserted{0};
  std::vector<std::thread> raisers;
  for (int t = 0; t < 4; ++t) {
    raisers.emplace_back([engine, &setters_done, &logs_inserted] {
      char tag[] = "load";
      char content[] = "{}";
      const VlimInsertLogInfo record = host_record(tag, content);
      int after = 0;
      while (after < kRaisesAfter) {
        if (setters_done.load()) ++after;
        raise_statuses(engine, DatabaseStatus::Opened);
        // Until the setters clear it a log listener is always set, so every
        // record inserted is heard.
        if (logs_inserted.load() - g_log_calls.load() < kLogsAhead) {
          ++logs_inserted;
          EXPECT_EQ(vlim_engine_insert_log(engine, &record), 0);
        }
      }
    });
  }
  for (auto& t : setters) t.join();
  g_all_cleared = true;
  for (auto& contexts : contexts_of) contexts.clear();
  setters_done = true;
  for (auto& t : raisers) t.join();
  EXPECT_EQ(vlim_destroy_engine(take_engine()), 0);
  EXPECT_EQ(g_late_calls.load(), 0);
  EXPECT_GT(g_calls.load(), 0);
}

}  // namespace
}  // namespace vlim::test
