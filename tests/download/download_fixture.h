#pragma once
// The download tests' engine: a runtime, a blocking pool, a temporary file
// folder, a logger whose records are kept, a settable connection status, and
// the in-process file server (plain HTTP on 127.0.0.1) that serves a file with
// byte ranges unless a test scripts it otherwise.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_def/connection_status.h"
#include "engine/src/network/http/download/download_utils.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/run_blocking.h"
#include "tests/network/http_test_util.h"
#include "tests/support/http_range_reply.h"
#include "tests/support/log_listener_records.h"
#include "tests/support/scripted_upload_queries.h"
#include "tests/support/temp_dir.h"

namespace vlim::testing {

// Percentages a download reported, safe to read from the test thread.
class ProgressLog {
 public:
  DownloadProgress function();
  std::vector<int> values();
  // Waits until a value of at least `percent` came (true); a download that
  // never gets there is ended by the test's time-out.
  bool wait_for(int percent);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> values;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { clear_proxies(); }

  DownloadTest();
  ~DownloadTest() override;
  void TearDown() override { EXPECT_EQ(server.errors(), std::vector<std::string>{}); }

  // The context of a download of this engine.
  DownloadContext context();
  void set_status(ConnectionStatus status);
  // Serves `file` with byte ranges; `tweak` may change each answer.
  void serve_file(std::string file,
                  std::function<void(const test::HttpRequestRecord&, test::HttpReply&)> tweak = {});

  Result<void> download(const std::string& url, const std::filesystem::path& local_path,
                        const std::string& unique_id, ProgressLog* progress = nullptr);

  // A download that a value sent on `pause` ends early; `done` gives its
  // result, or none when the pause won.
  struct Pausable {
    std::future<std::optional<Result<void>>> done;
    OneShotSender<int> pause;
  };
  Pausable start_pausable(const std::string& url, const std::filesystem::path& local_path,
                          const std::string& unique_id, ProgressLog& progress);

  // The Range headers of the requests received since the last call (requests
  // without one appear as "").
  std::vector<std::string> new_ranges();
  // The Range headers of every request for `target` (path and query), in
  // order. A run that failed may have requests of its stopped parts still on
  // their way to the server: a second run under another target is told apart.
  std::vector<std::string> ranges_to(const std::string& target);

  std::filesystem::path temp_path(const std::string& unique_id) const {
    return file_service::get_downloading_temp_path(dir.path(), unique_id);
  }
  std::filesystem::path record_path(const std::string& unique_id) const {
    return file_service::get_downloading_temp_info_path(dir.path(), unique_id);
  }

  test::DevLogRecorder& dev_log = test::DevLogRecorder::install();
  test::TempDir dir;
  test::HttpTestServer server;
  Runtime rt{2};
  BlockingPool pool{2};
  test::LogListenerRecords records;
  std::shared_ptr<EngineContext> engine;
  std::shared_ptr<EngineConfig> config = std::make_shared<EngineConfig>();
  std::shared_ptr<test::ScriptedUploadQueries> queries =
      std::make_shared<test::ScriptedUploadQueries>();
  // The owner the fixture's downloads run for (DownloadFileInfo::owner).
  std::string owner = download_owner({"url", "test"});
  // The production time-out: a download of content never depends on speed.
  std::chrono::milliseconds http_timeout{30000};

 private:
  std::size_t seen_requests_ = 0;
};

// "bytes=<first>-<last>" of each unfinished part of a plan, from its
// recorded position on: what a run of it asks for.
std::vector<std::string> part_ranges(const DownloadFileInfo& plan);

// True when every value is above the one before it.
bool rising(const std::vector<int>& values);

using test::names_in;
using test::read_file;
using test::write_file;
// The files in `folder` that this process holds open, sorted.
std::vector<std::string> open_files_in(const std::filesystem::path& folder);

}  // namespace vlim::testing
