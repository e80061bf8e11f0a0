#pragma once
// The fixture of the back-end tests: a runtime, an in-process HTTP server,
// the scripted upload queries, a Logger whose records are read, the
// developer-log recorder, and helpers that run one upload step.

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/network/http/uploader/upload_context.h"
#include "engine/src/network/http/uploader/upload_trait.h"
#include "engine/src/platform/one_shot.h"
#include "tests/network/http_test_util.h"
#include "tests/support/log_listener_records.h"
#include "tests/support/scripted_upload_queries.h"
#include "tests/support/temp_dir.h"
#include "tests/upload/upload_test_util.h"

namespace vlim::testing {

// The percents an upload reported, and whether two reports ever overlapped.
class ProgressLog {
 public:
  ProgressFn callback() {
    return [self = state_](std::uint8_t percent) {
      if (self->inside.fetch_add(1) != 0) self->overlapped = true;
      {
        std::lock_guard lock(self->mu);
        self->seen.push_back(percent);
      }
      self->inside.fetch_sub(1);
    };
  }
  [[nodiscard]] std::vector<int> seen() const {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }
  [[nodiscard]] bool overlapped() const { return state_->overlapped; }
  // Rising from 1 or more, and 100 once, at the end.
  [[nodiscard]] bool rising_to_100() const {
    const auto s = seen();
    if (s.empty() || s.back() != 100 || s.front() < 1) return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] <= s[i - 1]) return false;
    }
    return true;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<int> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Descriptors the process has open now.
inline int open_descriptors() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
  }
  return count;
}

// Running upload steps on a runtime. These are compiled once, in
// backend_fixture.cpp: spawning and racing coroutines is what costs compile
// time, so the tests only name awaitables.
Result<void> run_step(Runtime& rt, asio::awaitable<Result<void>> step);
Result<HttpAnswer> run_step(Runtime& rt, asio::awaitable<Result<HttpAnswer>> step);
Result<std::string> run_step(Runtime& rt, asio::awaitable<Result<std::string>> step);
// Starts the step; its result comes through the future.
std::future<Result<HttpAnswer>> start_step(Runtime& rt, asio::awaitable<Result<HttpAnswer>> step);
// Starts the step raced against `cancel`; the future says whether the cancel
// won and the step reported its cancellation.
std::future<bool> start_cancellable(Runtime& rt, asio::awaitable<Result<void>> step,
                                    OneShotReceiver<int> cancel);
std::future<bool> start_cancellable(Runtime& rt, asio::awaitable<Result<HttpAnswer>> step,
                                    OneShotReceiver<int> cancel);

class UploadBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { clear_proxies(); }
  void TearDown() override { EXPECT_EQ(server.errors(), std::vector<std::string>{}); }

  template <class T>
  T run(asio::awaitable<T> step) {
    return run_step(rt, std::move(step));
  }

  // A file of `size` pattern bytes; its option, for the plain server.
  UploadOption option_with(std::uint64_t size, std::string host = {}, MimeType mime = MimeType{3}) {
    const std::string path = dir.file("f" + std::to_string(files_++));
    write_file(path, pattern_bytes(size));
    if (host.empty()) host = "http://127.0.0.1:" + std::to_string(server.port());
    return UploadOption::new_(path, MediaType{4}, mime, host, "app+key/obj.bin", size, 77);
  }
  // The server's address under a name whose sub-domains reach it too
  // (libcurl resolves *.localhost itself, without DNS).
  [[nodiscard]] std::string localhost() const {
    return "http://localhost:" + std::to_string(server.port());
  }

  HttpClient client(Millis timeout = std::chrono::seconds(20)) {
    return HttpClient::new_(Platform::Linux, 0, timeout);
  }

  // The three steps of one upload.
  template <class B>
  Result<HttpAnswer> upload(B& backend, const UploadOption& option, ProgressLog& progress,
                            Millis timeout = std::chrono::seconds(20)) {
    const auto info = run(backend.get_info_before_http_request(ctx, option));
    if (!info) return std::unexpected(info.error());
    return run(backend.upload_file(progress.callback(), client(timeout), ctx, option,
                                   open_file(option.local_path)));
  }

  // Developer-log texts written since the last call.
  std::vector<std::string> dev_records() { return record_texts(log); }

  test::DevLogRecorder& log = test::DevLogRecorder::install();
  test::LogListenerRecords records;
  std::shared_ptr<test::ScriptedUploadQueries> queries =
      std::make_shared<test::ScriptedUploadQueries>();
  std::shared_ptr<EngineConfig> config = std::make_shared<EngineConfig>();
  UploadContext ctx{config, records.logger(), queries};
  test::TempDir dir;
  Runtime rt{3};
  test::HttpTestServer server;

 private:
  int files_ = 0;
};

}  // namespace vlim::testing
