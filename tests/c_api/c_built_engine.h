#pragma once
// Engines built through the C builder functions, for the tests of the C
// interface: a host identity record, and a test class that builds handles
// beside the engine fixture's navigation and link servers (over TLS, with
// the test authority's root, fast back-offs and the fixture's clock).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "engine/src/ffi/ffi_c_builder.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/test_cert.h"
#include "vlim.h"

namespace vlim::test {

// A host's identity record (app key of the fixture's navigation server).
struct CHostRecord {
  char app_key[17] = "fixtureappkey001";
  char device[9] = "c-device";
  char package[14] = "com.example.c";
  char sdk[4] = "1.0";
  char model[6] = "model";
  char maker[6] = "maker";
  char os[3] = "os";
  char app[4] = "2.0";
  char sdk_name[3] = "im";
  char sdk_version[2] = "1";
  VlimSDKVersion versions[1] = {{sdk_name, sdk_version}};
  VlimEngineBuilderParam param{app_key, 5,  device,   package, sdk, model,
                               maker,   os, versions, 1,       app};
};

inline VlimEngineBuilder* new_c_builder() {
  CHostRecord record;
  VlimEngineBuilder* builder = nullptr;
  EXPECT_EQ(vlim_create_engine_builder(&record.param, &builder), 0);
  return builder;
}

// Ends the program with a message when it is not destroyed within `limit`
// of its making: for a step that cannot fail by itself when it hangs.
class HangWatch {
 public:
  HangWatch(std::string what, std::chrono::seconds limit)
      : thread_([this, what = std::move(what), limit] {
          std::unique_lock lock(mutex_);
          if (done_changed_.wait_for(lock, limit, [&] { return done_; })) return;
          const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
          std::fprintf(stderr, "%s of %s.%s did not end within %lld s: ending the program\n",
                       what.c_str(), test != nullptr ? test->test_suite_name() : "?",
                       test != nullptr ? test->name() : "?", static_cast<long long>(limit.count()));
          std::fflush(stderr);
          std::abort();
        }) {}
  ~HangWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

class CBuiltEngine : public EngineFixture {
 protected:
  // A builder pointed at the navigation test server, with its store in
  // folder `name` of the test's folder and, with `trust`, the test
  // authority's root.
  VlimEngineBuilder* builder_for_servers(bool trust, const std::string& name) {
    VlimEngineBuilder* b = new_c_builder();
    const std::string store = (dir.path() / name).string();
    const std::string navi_url = navi.base_url();
    const char* servers[] = {navi_url.c_str()};
    EXPECT_EQ(vlim_engine_builder_set_store_path(b, store.c_str()), 0);
    EXPECT_EQ(vlim_engine_builder_set_navi_server(b, servers, 1), 0);
    // The device report goes to the navigation host too: the area's names
    // resolve nowhere, and a lookup the network leaves unanswered keeps
    // libcurl's resolver thread for seconds after the engine has ended.
    EXPECT_EQ(vlim_engine_builder_set_statistic_server(b, navi_url.c_str()), 0);
    if (trust) {
      EXPECT_EQ(vlim_engine_builder_add_trusted_roots_pem(b, test_certificates().ca_pem.c_str()),
                0);
    }
    return b;
  }

  // The handle built from `b` (consumed), by default with the fixture's
  // waits.
  VlimEngine* build(VlimEngineBuilder* b, Timeouts timeouts = fixture_timeouts()) {
    auto built =
        ffi::build_engine(std::unique_ptr<VlimEngineBuilder>(b), std::move(timeouts), clock);
    EXPECT_TRUE(built.has_value());
    return built.value_or(nullptr);
  }
  VlimEngine* build_trusted(const std::string& name = "c-store") {
    return build(builder_for_servers(true, name));
  }

  void TearDown() override {
    // A teardown that hangs (an engine that never ends) ends the program here,
    // naming the test, rather than at ctest's time-out many minutes later.
    const HangWatch watch("the teardown of the C engine", 2 * testing::kDeadline);
    if (engine_ != nullptr) EXPECT_EQ(vlim_destroy_engine(engine_), 0);
    EngineFixture::TearDown();
  }
  // The test's C engine, built on first use and destroyed with the test.
  VlimEngine* c_engine() {
    if (engine_ == nullptr) engine_ = build_trusted();
    return engine_;
  }
  // Makes `engine` the test's C engine, destroyed with the test.
  VlimEngine* keep_engine(VlimEngine* engine) {
    EXPECT_EQ(engine_, nullptr);
    engine_ = engine;
    return engine;
  }
  // That engine (or a new one), destroyed by the test itself.
  VlimEngine* take_engine() {
    VlimEngine* engine = std::exchange(engine_, nullptr);
    return engine != nullptr ? engine : build_trusted("own");
  }

 private:
  VlimEngine* engine_ = nullptr;
};

}  // namespace vlim::test
