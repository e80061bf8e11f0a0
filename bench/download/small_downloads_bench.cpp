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
#include "bench/support/raw_gets.h"
#include "bench/support/small_files.h"
#include "bench/support/temp_files.h"
#include "bench/support/two_threads.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/message/download_message.h"
#include "engine/src/status/status_manager.h"
#include "logger/src/log/logger.h"

namespace {

namespace asio = boost::asio;

using vlim::bench::small_files::choose_disk_root;
using vlim::bench::small_files::disk_root;
using vlim::bench::small_files::Files;
using vlim::bench::small_files::kFiles;
using vlim::bench::small_files::kFileSize;
using vlim::bench::small_files::urls;

const std::filesystem::path& folder(Files files) {
  return vlim::bench::small_files::folder(files, "vlim-bench-small-downloads");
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
  std::vector<std::unique_ptr<vlim::bench::RawFetch>> fetches;
  for (std::size_t i = 0; i < at_once; ++i) {
    fetches.push_back(std::make_unique<vlim::bench::RawFetch>(kFileSize));
  }
  bool ok = vlim::bench::raw_at_once(multi, fetches, all, folder(files));
  for (auto _ : state) {
    if (!ok || !(ok = vlim::bench::raw_at_once(multi, fetches, all, folder(files)))) break;
  }
  if (!ok) state.SkipWithError("a download failed");
  fetches.clear();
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
