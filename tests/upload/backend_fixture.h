#pragma once
// The fixture of the back-end tests: a runtime, an in-process HTTP server,
// the scripted upload queries, a Logger whose records are read, the
// developer-log recorder, and helpers that run one upload step.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/network/http/uploader/file_service.h"
#include "engine/src/network/http/uploader/upload_context.h"
#include "engine/src/network/http/uploader/upload_trait.h"
#include "engine/src/platform/one_shot.h"
#include "tests/network/http_test_util.h"
#include "tests/support/log_listener_records.h"
#include "tests/support/scripted_upload_queries.h"
#include "tests/support/temp_dir.h"
#include "tests/upload/upload_test_util.h"

namespace vlim::testing {

// The object key the back-end tests upload to: a '+' and a '/' that a
// signature or a URL must carry as they are.
inline constexpr const char* kKey = "app+key/obj.bin";

// The percents an upload reported, whether two reports ever overlapped, and
// whether one came after the upload was marked ended.
class ProgressLog {
 public:
  ProgressFn callback() {
    return [self = state_](std::uint8_t percent) {
      if (self->inside.fetch_add(1) != 0) self->overlapped = true;
      if (self->ended) self->late = true;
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
  // From now on a report is late.
  void mark_ended() const { state_->ended = true; }
  [[nodiscard]] bool late() const { return state_->late; }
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
    std::atomic<bool> ended{false};
    std::atomic<bool> late{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A scripted multipart peer in the S3 form: the start answers an upload id,
// each part an ETag ("e<n>" in quotes), the completion a Location.
class MultipartPeer {
 public:
  std::string start_body =
      "<InitiateMultipartUploadResult><Bucket>bucket</Bucket><Key>k</Key>"
      "<UploadId>u1</UploadId></InitiateMultipartUploadResult>";
  std::uint16_t start_status = 200;
  std::function<test::HttpReply(int part)> part_reply = [](int part) {
    return test::HttpReply::with(200, "", {{"ETag", "\"e" + std::to_string(part) + "\""}});
  };

  test::HttpTestServer::Handler handler() {
    return [this](const test::HttpRequestRecord& r) {
      if (r.method == "POST" &&
          (r.target.ends_with("?uploads") || r.target.ends_with("/uploads"))) {
        return test::HttpReply::with(start_status, start_body);
      }
      const auto part_at = r.target.find("?partNumber=");
      if (r.method == "PUT" && part_at != std::string::npos) {
        return part_reply(std::stoi(r.target.substr(part_at + 12)));
      }
      if (r.method == "POST" && r.target.find("?uploadId=") != std::string::npos) {
        return test::HttpReply::with(
            200,
            "<CompleteMultipartUploadResult><Location>http://store/bucket/k"
            "</Location></CompleteMultipartUploadResult>");
      }
      return test::HttpReply::with(400, "unexpected request");
    };
  }
};

// A token answer with every form store's values filled.
inline UploadTokenResult form_token() {
  UploadTokenResult t;
  t.time = 1;
  t.token = "qiniu-token";
  t.oss_token = "oss-id";
  t.oss_policy = "oss-policy";
  t.oss_signature = "oss-sig";
  t.oss_bucket_name = "ossb";
  t.s3_credential = "s3-cred";
  t.s3_algorithm = "AWS4-HMAC-SHA256";
  t.s3_date = "20240101T000000Z";
  t.s3_policy = "s3-policy";
  t.s3_signature = "s3-sig";
  t.s3_bucket_name = "s3b";
  return t;
}

// Descriptors the process has open now on files under `dir`.
inline int open_files_in(const std::string& dir) {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with(dir)) ++count;
    }
    ::closedir(d);
  }
  return count;
}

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

// The three steps of one upload on `service`, as the media upload runs them:
// the token step, then the file (opened here) through a client with
// `upload_timeout`, then the download URL. `progress` is marked ended as soon
// as the file step returns.
asio::awaitable<Result<std::string>> service_upload(FileService& service, const UploadContext& ctx,
                                                    const UploadOption& option,
                                                    ProgressLog progress, Millis upload_timeout);

// The media upload of a message over the stores of the navigation data, in
// their order: a store whose name gives no service is skipped; a failed step
// or an empty URL moves on to the next store; the first URL ends it. None:
// UploadMediaFailed. Each store tried leaves a line in `tried`:
// "<vendor> skipped", "<vendor> failed: <error>", "<vendor> no url" or
// "<vendor> uploaded".
asio::awaitable<Result<std::string>> media_upload(std::vector<OssInfo> stores, UploadContext ctx,
                                                  std::string local_path, std::string key,
                                                  ProgressLog progress, Timeouts timeouts,
                                                  std::shared_ptr<std::vector<std::string>> tried);

// The bytes at `url`, fetched with a plain GET; a marker text when it fails.
std::string fetch(const std::string& url);

std::future<bool> start_cancellable(Runtime& rt, asio::awaitable<Result<std::string>> step,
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
