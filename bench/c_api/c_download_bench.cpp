// The host's download of small files: 500 distinct files of 4 KB by URL,
// each started with vlim_engine_download_file_with_progress (the engine
// handle, its job thread, the callbacks on the callback pool; a progress
// callback given, as hosts give one) and deleted once its callback tells
// its path, one at a time and 8 at once, with the files in memory and on a
// disk. Against what a host would write itself in the same process: plain
// libcurl GETs of the same URLs from the same server, one easy handle
// reused for one at a time and a multi of 8 reused handles for 8 at once,
// each written to a file with fwrite and deleted.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/connected_c_engine.h"
#include "bench/support/countdown.h"
#include "bench/support/ratio.h"
#include "bench/support/raw_gets.h"
#include "bench/support/small_files.h"
#include "bench/support/temp_files.h"
#include "vlim.h"

namespace {

namespace small = vlim::bench::small_files;
using small::Files;
using small::kFiles;
using small::kFileSize;
using vlim::bench::Countdown;

const std::filesystem::path& folder(Files files) {
  return small::folder(files, "vlim-bench-c-download");
}

// Made on first use, never destroyed: the engine's threads may still run
// at exit. The link is plain, with no roots added: roots a host adds go to
// libcurl with every request, the file server's too, which a host of a
// public deployment does not pay.
vlim::bench::ConnectedCEngine& host(Files files) {
  const auto made = [](Files where) {
    return new vlim::bench::ConnectedCEngine((folder(where) / "store").string(),
                                             (folder(where) / "files").string(),
                                             vlim::bench::ConnectedCEngine::Link::Plain);
  };
  static auto* in_memory = made(Files::InMemory);
  if (files == Files::InMemory) return *in_memory;
  static auto* on_disk = made(Files::OnDisk);
  return *on_disk;
}

// A round of downloads, `at_once` of them under way at a time: the host's
// thread starts the next one when a slot is free, each callback deletes its
// file and frees its slot.
class Round {
 public:
  explicit Round(VlimEngine* engine) : engine_(engine), urls_(small::urls()) {
    for (std::size_t i = 0; i < kFiles; ++i)
      names_.push_back("small-" + std::to_string(i) + ".bin");
  }

  // Whether every download was told its saved file, whole.
  bool run(std::ptrdiff_t at_once) {
    std::counting_semaphore<8> slots(at_once);
    slots_ = &slots;
    done_.arm(static_cast<std::int64_t>(kFiles));
    for (std::size_t i = 0; i < kFiles; ++i) {
      slots.acquire();
      char* id = nullptr;
      vlim_engine_download_file_with_progress(engine_, urls_[i].c_str(), names_[i].c_str(), &id,
                                              this, &Round::told, &Round::progress);
      vlim_free_char(id);
    }
    done_.wait();
    return failed_.exchange(0) == 0;
  }

 private:
  static void told(void* context, std::int32_t code, const char* path) {
    auto* round = static_cast<Round*>(context);
    std::error_code ec;
    if (code != 0 || path == nullptr || std::filesystem::file_size(path, ec) != kFileSize || ec ||
        ::unlink(path) != 0) {
      ++round->failed_;
    }
    round->slots_->release();
    round->done_.hit();
  }
  static void progress(void*, const char* id, std::int32_t percent) {
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(percent);
  }

  VlimEngine* engine_;
  std::vector<std::string> urls_;
  std::vector<std::string> names_;
  std::counting_semaphore<8>* slots_ = nullptr;
  std::atomic<int> failed_{0};
  Countdown done_;
};

void BM_CDownloadSmallFiles(benchmark::State& state) {
  const auto files = static_cast<Files>(state.range(1));
  if (files == Files::OnDisk && small::disk_root().empty()) {
    state.SkipWithError("no folder on a disk");
    return;
  }
  Round round(host(files).engine());
  const auto at_once = static_cast<std::ptrdiff_t>(state.range(0));
  // A round before the timed ones: the connection and the folders made.
  bool ok = round.run(at_once);
  for (auto _ : state) {
    if (!ok || !(ok = round.run(at_once))) break;
  }
  if (!ok) state.SkipWithError("a download failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}

void BM_CurlSmallFiles(benchmark::State& state) {
  const auto files = static_cast<Files>(state.range(1));
  if (files == Files::OnDisk && small::disk_root().empty()) {
    state.SkipWithError("no folder on a disk");
    return;
  }
  const std::vector<std::string> all = small::urls();
  const std::filesystem::path dir = folder(files) / "raw";
  std::filesystem::create_directories(dir);
  const auto at_once = static_cast<std::size_t>(state.range(0));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<vlim::bench::RawFetch>> fetches;
  for (std::size_t i = 0; i < at_once; ++i)
    fetches.push_back(std::make_unique<vlim::bench::RawFetch>(kFileSize));
  const auto round = [&] {
    return at_once == 1 ? vlim::bench::raw_one_at_a_time(*fetches.front(), all, dir)
                        : vlim::bench::raw_at_once(multi, fetches, all, dir);
  };
  bool ok = round();
  for (auto _ : state) {
    if (!ok || !(ok = round())) break;
  }
  if (!ok) state.SkipWithError("a download failed");
  fetches.clear();
  curl_multi_cleanup(multi);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}

// {downloads at once, Files}.
BENCHMARK(BM_CDownloadSmallFiles)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSmallFiles)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  small::choose_disk_root();
  vlim::bench::keep_temp_files_in_memory();
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"host downloads of 500 files of 4 KB, one at a time, in memory",
        "BM_CDownloadSmallFiles/1/0/real_time", "BM_CurlSmallFiles/1/0/real_time"},
       {"host downloads of 500 files of 4 KB, 8 at once, in memory",
        "BM_CDownloadSmallFiles/8/0/real_time", "BM_CurlSmallFiles/8/0/real_time"},
       {"host downloads of 500 files of 4 KB, one at a time, on disk",
        "BM_CDownloadSmallFiles/1/1/real_time", "BM_CurlSmallFiles/1/1/real_time"},
       {"host downloads of 500 files of 4 KB, 8 at once, on disk",
        "BM_CDownloadSmallFiles/8/1/real_time", "BM_CurlSmallFiles/8/1/real_time"}});
}
