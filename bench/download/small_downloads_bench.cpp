// 500 distinct files of 4 KB by URL from the in-process range server (each
// file's tag made once, as a real server caches it), one at a time and 8 at
// once, with the files in memory and on a disk: through the task behind a
// host's download by URL (the file-download task: the id's registration,
// the owner's lock, the preparation, the transfer, the save under its final
// name and the clear-up), against the raw baseline of plain libcurl GETs of
// the same URLs, as many at once, each written to a file with fwrite. Both
// delete each saved file once it is told.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/support/countdown.h"
#include "bench/support/ratio.h"
#include "bench/support/temp_files.h"
#include "bench/support/two_threads.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/message/download_message.h"
#include "engine/src/status/status_manager.h"
#include "logger/src/log/logger.h"
#include "tests/support/http_range_reply.h"
#include "tests/support/http_test_server.h"

namespace {

namespace asio = boost::asio;

constexpr std::size_t kFiles = 500;
constexpr std::size_t kFileSize = 4096;
constexpr std::string_view kPrefix = "/small/";

// Made once and never destroyed: the server's thread serves them until the
// process ends.
const std::vector<vlim::test::ServedFile>& remote_files() {
  static const auto* files = [] {
    const std::string bytes = vlim::test::generated_file(kFiles * kFileSize);
    auto* made = new std::vector<vlim::test::ServedFile>;
    made->reserve(kFiles);
    for (std::size_t i = 0; i < kFiles; ++i) {
      made->emplace_back(bytes.substr(i * kFileSize, kFileSize));
    }
    return made;
  }();
  return *files;
}

vlim::test::HttpTestServer& server() {
  static vlim::test::HttpTestServer* s = [] {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    const auto& files = remote_files();
    auto* made = new vlim::test::HttpTestServer;
    made->handle([&files](const vlim::test::HttpRequestRecord& r) {
      std::size_t i = kFiles;
      const std::string_view target = r.target;
      if (target.starts_with(kPrefix)) {
        const char* first = target.data() + kPrefix.size();
        std::from_chars(first, target.data() + target.size(), i);
      }
      if (i >= kFiles) return vlim::test::HttpReply::with(404);
      return vlim::test::range_reply(files[i], r);
    });
    return made;
  }();
  return *s;
}

std::vector<std::string> urls() {
  std::vector<std::string> all;
  for (std::size_t i = 0; i < kFiles; ++i) {
    all.push_back(server().url(std::string(kPrefix) + std::to_string(i) + ".bin"));
  }
  return all;
}

// Where the files go: in memory (the temporary folder, moved to memory as
// the other benchmarks have it), or on a disk, as hosts have them: the
// temporary folder the run was given when it is on a disk, else the working
// folder; none when neither is.
enum class Files : std::int64_t { InMemory = 0, OnDisk = 1 };

// The disk folder's parent, chosen before the temporary folder is moved.
std::filesystem::path& disk_root() {
  static auto* root = new std::filesystem::path;
  return *root;
}

void choose_disk_root() {
  std::error_code ec;
  for (const auto& candidate :
       {std::filesystem::temp_directory_path(ec), std::filesystem::current_path(ec)}) {
    if (!candidate.empty() && !vlim::bench::in_memory(candidate)) {
      disk_root() = candidate;
      return;
    }
  }
}

const std::filesystem::path& folder(Files files) {
  if (files == Files::OnDisk) {
    static const vlim::bench::RunTempPath on_disk(disk_root(), "vlim-bench-small-downloads", "",
                                                  vlim::bench::RunTempPath::Kind::Folder);
    return on_disk.path();
  }
  static const vlim::bench::RunTempPath in_memory("vlim-bench-small-downloads", "",
                                                  vlim::bench::RunTempPath::Kind::Folder);
  return in_memory.path();
}

asio::awaitable<void> set_connected(std::shared_ptr<vlim::EngineContext> engine) {
  auto guard = co_await engine->status_manager().connection_status().lock();
  *guard = vlim::ConnectionStatus::connected();
}

// One round of downloads through the engine's file-download task, `at_once`
// of them under way at any time: each told download starts the next.
class EngineRound {
 public:
  EngineRound(std::shared_ptr<vlim::EngineContext> engine, asio::io_context& io)
      : engine_(std::move(engine)), io_(io), urls_(urls()) {}

  // Whether every download was told its saved file.
  bool run(std::size_t at_once) {
    next_ = 0;
    failed_ = 0;
    done_.arm(static_cast<std::int64_t>(urls_.size()));
    for (std::size_t i = 0; i < at_once; ++i) start_next();
    done_.wait();
    return failed_.load() == 0;
  }

 private:
  void start_next() {
    const std::size_t i = next_.fetch_add(1);
    if (i >= urls_.size()) return;
    const std::string id = "small-" + std::to_string(i);
    vlim::message::DownloadResult told = [this](vlim::Result<std::string> saved) {
      if (!saved || ::unlink(saved->c_str()) != 0) ++failed_;
      start_next();
      done_.hit();
    };
    asio::co_spawn(io_,
                   vlim::message::download_file_with_unique_id(engine_, urls_[i], id + ".bin", id,
                                                               std::move(told), {}),
                   asio::detached);
  }

  std::shared_ptr<vlim::EngineContext> engine_;
  asio::io_context& io_;
  std::vector<std::string> urls_;
  std::atomic<std::size_t> next_{0};
  std::atomic<int> failed_{0};
  vlim::bench::Countdown done_;
};

void BM_EngineSmallDownloads(benchmark::State& state) {
  const auto files = static_cast<Files>(state.range(1));
  if (files == Files::OnDisk && disk_root().empty()) {
    state.SkipWithError("no folder on a disk");
    return;
  }
  vlim::bench::TwoThreads rt;
  vlim::EngineConfig config;
  config.builder_param.platform = vlim::Platform::Linux;
  config.store_path = folder(files).string();
  config.file_path = (folder(files) / "engine").string();
  auto engine = std::make_shared<vlim::EngineContext>(
      std::make_shared<vlim::logging::Logger>("session", nullptr), vlim::SupportedMessageTypes{},
      std::move(config), vlim::Timeouts{});
  rt.run(set_connected(engine));
  EngineRound round(engine, rt.io());
  const auto at_once = static_cast<std::size_t>(state.range(0));
  // A round before the timed ones, as bench_download has.
  bool ok = round.run(at_once);
  for (auto _ : state) {
    if (!ok || !(ok = round.run(at_once))) break;
  }
  if (!ok) state.SkipWithError("a download failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}

std::size_t write_file(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
}

// One plain GET of the raw baseline, written to its own file.
struct RawFetch {
  CURL* easy = nullptr;
  std::FILE* file = nullptr;
  std::string path;
};

// Whether the GET ended with the whole file, closed and deleted.
bool end_fetch(RawFetch& fetch, CURLcode rc) {
  long status = 0;
  curl_easy_getinfo(fetch.easy, CURLINFO_RESPONSE_CODE, &status);
  const bool closed = std::fclose(fetch.file) == 0;
  fetch.file = nullptr;
  std::error_code ec;
  const bool whole = std::filesystem::file_size(fetch.path, ec) == kFileSize && !ec;
  return rc == CURLE_OK && status == 200 && closed && whole && ::unlink(fetch.path.c_str()) == 0;
}

void BM_CurlSmallGets(benchmark::State& state) {
  const auto files = static_cast<Files>(state.range(1));
  if (files == Files::OnDisk && disk_root().empty()) {
    state.SkipWithError("no folder on a disk");
    return;
  }
  const std::vector<std::string> all = urls();
  const auto at_once = static_cast<std::size_t>(state.range(0));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  std::vector<RawFetch> fetches(at_once);
  for (auto& f : fetches) {
    f.easy = curl_easy_init();
    curl_easy_setopt(f.easy, CURLOPT_WRITEFUNCTION, &write_file);
    curl_easy_setopt(f.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(f.easy, CURLOPT_PRIVATE, &f);
  }
  bool ok = true;
  const auto round = [&] {
    std::size_t next = 0;
    std::size_t done = 0;
    const auto start = [&](RawFetch& f) {
      if (next >= all.size()) return;
      f.path = (folder(files) / ("raw-" + std::to_string(next) + ".bin")).string();
      f.file = std::fopen(f.path.c_str(), "wb");
      curl_easy_setopt(f.easy, CURLOPT_URL, all[next].c_str());
      curl_easy_setopt(f.easy, CURLOPT_WRITEDATA, f.file);
      curl_multi_add_handle(multi, f.easy);
      ++next;
    };
    for (auto& f : fetches) start(f);
    while (done < all.size() && ok) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        RawFetch* f = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &f);
        const CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi, f->easy);
        ok = end_fetch(*f, rc) && ok;
        ++done;
        start(*f);
      }
      if (done < all.size()) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  };
  round();
  for (auto _ : state) {
    if (!ok) break;
    round();
  }
  if (!ok) state.SkipWithError("a download failed");
  for (auto& f : fetches) {
    curl_multi_remove_handle(multi, f.easy);
    if (f.file != nullptr) std::fclose(f.file);
    curl_easy_cleanup(f.easy);
  }
  curl_multi_cleanup(multi);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}

// {downloads at once, Files}.
BENCHMARK(BM_EngineSmallDownloads)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSmallGets)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  choose_disk_root();
  vlim::bench::keep_temp_files_in_memory();
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"500 files of 4 KB by URL, one at a time, in memory",
        "BM_EngineSmallDownloads/1/0/real_time", "BM_CurlSmallGets/1/0/real_time"},
       {"500 files of 4 KB by URL, 8 at once, in memory", "BM_EngineSmallDownloads/8/0/real_time",
        "BM_CurlSmallGets/8/0/real_time"},
       {"500 files of 4 KB by URL, one at a time, on disk", "BM_EngineSmallDownloads/1/1/real_time",
        "BM_CurlSmallGets/1/1/real_time"},
       {"500 files of 4 KB by URL, 8 at once, on disk", "BM_EngineSmallDownloads/8/1/real_time",
        "BM_CurlSmallGets/8/1/real_time"}});
}
