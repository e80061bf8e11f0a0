#pragma once
// A real engine for the tests of the engine handle: built through the
// builder as a host builds it, over a temporary store, finding its link
// server through the navigation test server over HTTPS and connecting to
// the link test server over TLS, with shortened waits and a clock the test
// sets. A test connects a user through the handle, drives the handle and
// reads the engine's records; at its end the engine is shut down and both
// servers must have refused nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/src/engine_builder/engine_builder.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/vmsp/vmsp_def.h"
#include "logger/src/log/logger.h"
#include "tests/support/call_recorder.h"
#include "tests/support/log_listener_records.h"
#include "tests/support/manual_clock.h"
#include "tests/support/navi_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vmsp_test_server.h"

namespace vlim::test {

inline constexpr const char* kFixtureAppKey = "fixtureappkey001";
inline constexpr const char* kFixtureToken = "fixture-login-token";
inline constexpr const char* kFixtureDevice = "fixture-device";
// The user the link test server confirms.
inline constexpr const char* kFixtureUser = "test-user";
// Tuesday, 14 November 2023, 22:13:20 UTC.
inline constexpr std::int64_t kFixtureNow = 1'700'000'000'000;

// The production waits with the connect and navigation back-offs cut to a
// few milliseconds and the Disconnect's answer awaited for 500 ms.
[[nodiscard]] Timeouts fixture_timeouts();

struct EngineFixtureOptions {
  Timeouts timeouts = fixture_timeouts();
  Platform platform = Platform::Linux;
  std::map<std::string, std::string> sdk_versions;
  // Last changes to the builder before the engine is built.
  std::function<void(EngineBuilder&)> adjust;
};

class EngineFixture : public ::testing::Test {
 protected:
  // Starts the servers and builds the engine (not connected).
  EngineFixture();
  ~EngineFixture() override;
  // Asserts that the servers refused nothing (unless a test said it injects
  // a fault) and that no record and no "global.kv" holds a login token.
  void TearDown() override;

  // Shuts the current engine down and builds a new one over a new store.
  void rebuild(EngineFixtureOptions options);
  // Shuts the engine down (its last callbacks run first); engine() is then
  // gone until rebuild().
  void shut_down();

  [[nodiscard]] EngineSync& engine() { return *engine_; }
  [[nodiscard]] const std::shared_ptr<EngineContext>& context() const;
  [[nodiscard]] const std::string& store_path() const { return store_path_; }

  // Connects `token` through the handle and waits for the callback; the
  // user id, or the error.
  Result<std::string> connect(const std::string& token = kFixtureToken,
                              std::uint32_t timeout_s = 0);
  // Connects and expects success, and the status Connected.
  void connect_user(const std::string& token = kFixtureToken);
  // Disconnects through the handle and waits for the callback.
  EngineError disconnect(DisconnectMode mode = DisconnectMode::NoPush);

  // Runs `task` on the engine's runtime and gives its value (a test's way
  // into the engine's stores); fails the test past a generous limit.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto done =
        boost::asio::co_spawn(*context()->runtime(), std::move(task), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "an engine task did not end";
      throw std::runtime_error("an engine task did not end");
    }
    return done.get();
  }

  // Starts a queued call with a recording callback and waits for its one
  // result (EngineDropped, with a test failure, when none came).
  template <class T>
  static T result_of(const std::function<void(UniqueFunction<void(T)>)>& start) {
    auto got = std::make_shared<CallRecorder<T>>();
    start([got](T value) { got->callback()(std::move(value)); });
    auto first = got->first();
    if (!first) return T(std::unexpected(EngineError::EngineDropped));
    return std::move(first->value);
  }

  // A message row as the next open finds it, before any repair.
  struct StoredRow {
    std::int32_t send_status = 0;
    std::string uid;
    std::string content;
  };
  // Every message row of `user`'s database file in the current store, by
  // local id (encrypted or plain, whichever file there is); none when the
  // user has no file. The engine must not have the file open.
  std::map<std::int64_t, StoredRow> stored_rows(const std::string& user = kFixtureUser);
  // The same for the store in `folder` (one that a C builder was given).
  static std::map<std::int64_t, StoredRow> stored_rows_in(const std::filesystem::path& folder,
                                                          const std::string& user = kFixtureUser);

  // The engine's records so far (the handle's and every part's), in the
  // order the logger dispatched them; with `tag` only those.
  std::vector<logging::LogInfo> records();
  std::vector<logging::LogInfo> records(std::string_view tag);
  // Their contents.
  std::vector<std::string> contents(std::string_view tag);

  // A token that no record or file may hold (every token connect() used is
  // one already).
  void keep_secret(std::string token) { secrets_.push_back(std::move(token)); }
  // For a test that injects a fault into a server: its refusals are not
  // checked at the end.
  void navi_faulty() { navi_faulty_ = true; }
  void vmsp_faulty() { vmsp_faulty_ = true; }

  // A new object that outlives every engine of the test, for what their
  // listeners and callbacks write to: a local of the test body dies when
  // the body returns, also early through a failed assertion, while an
  // engine the fixture ends later may still call back into it.
  template <class T, class... Args>
  T& outliving(Args&&... args) {
    auto made = std::make_shared<T>(std::forward<Args>(args)...);
    T& object = *made;
    outliving_.push_back(std::move(made));
    return object;
  }

  TempDir dir;
  std::shared_ptr<testing::ManualWallClock> clock =
      std::make_shared<testing::ManualWallClock>(kFixtureNow);
  NaviTestServer navi{kFixtureAppKey, HttpTestServer::Transport::Tls};
  VmspTestServer vmsp;
  std::uint16_t vmsp_port = 0;

 private:
  void build(EngineFixtureOptions options);

  std::vector<std::shared_ptr<void>> outliving_;
  std::optional<EngineSync> engine_;
  std::unique_ptr<LogListenerRecords> logs_;
  std::vector<logging::LogInfo> ended_records_;  // of engines already shut down
  std::string store_path_;
  std::vector<std::string> secrets_;
  int builds_ = 0;
  bool navi_faulty_ = false;
  bool vmsp_faulty_ = false;
};

}  // namespace vlim::test
