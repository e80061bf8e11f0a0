// A 64 MiB file fetched from the in-process range server (its tag made
// once, as a real server caches it): through the
// download driver (the length probe, four ranged parts side by side written
// in place on the libcurl thread, the resume record rewritten as they come,
// progress, the merge into the partial file and the save under its final
// name), against the raw baseline of one plain libcurl GET of the same URL
// written to a file with fwrite. Both delete their file after each round.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/ratio.h"
#include "bench/support/temp_files.h"
#include "bench/support/two_threads.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/network/http/download/download_utils.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/status/status_manager.h"
#include "logger/src/log/logger.h"
#include "tests/support/http_range_reply.h"
#include "tests/support/http_test_server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kFileSize = 64u * 1024 * 1024;

// Made once and never destroyed: the server's thread serves it until the
// process ends. Its tag is made once, as a real server caches it, so that
// the ratio measures the engine, not the server's hashing.
const vlim::test::ServedFile& remote_file() {
  static const auto* file = new vlim::test::ServedFile(vlim::test::generated_file(kFileSize));
  return *file;
}

vlim::test::HttpTestServer& server() {
  static vlim::test::HttpTestServer* s = [] {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    auto* made = new vlim::test::HttpTestServer;
    made->handle([](const vlim::test::HttpRequestRecord& r) {
      return vlim::test::range_reply(remote_file(), r);
    });
    return made;
  }();
  return *s;
}

const std::filesystem::path& folder() {
  static const vlim::bench::RunTempPath folder("vlim-bench-download", "",
                                               vlim::bench::RunTempPath::Kind::Folder);
  return folder.path();
}

asio::awaitable<void> set_connected(std::shared_ptr<vlim::EngineContext> engine) {
  auto guard = co_await engine->status_manager().connection_status().lock();
  *guard = vlim::ConnectionStatus::connected();
}

// One download as the file-download task runs it: the driver, then the save.
asio::awaitable<void> download_and_save(vlim::DownloadContext ctx, std::string url,
                                        std::filesystem::path partial, std::filesystem::path target,
                                        int* last, bool* ok) {
  auto owner = vlim::download_owner({"url", url});
  auto got = co_await vlim::DownloadUtils::download_file(ctx, std::move(url), partial, "bench",
                                                         std::move(owner),
                                                         [last](std::uint8_t p) { *last = p; });
  if (!got) co_return;
  auto saved = co_await vlim::DownloadUtils::save_download_file(ctx, target, partial);
  *ok = saved && *saved == target;
}

void BM_RangedDownload(benchmark::State& state) {
  const std::string url = server().url("/file.bin");
  vlim::bench::TwoThreads rt;
  vlim::BlockingPool pool(2);
  auto engine = std::make_shared<vlim::EngineContext>(
      std::make_shared<vlim::logging::Logger>("session", nullptr), vlim::SupportedMessageTypes{});
  rt.run(set_connected(engine));
  auto config = std::make_shared<vlim::EngineConfig>();
  config->builder_param.platform = vlim::Platform::Linux;
  vlim::DownloadContext ctx;
  ctx.engine = engine;
  ctx.config = config;
  ctx.blocking = &pool;
  const auto partial = vlim::file_service::get_downloading_temp_path(folder(), "bench");
  const auto target = folder() / "file.bin";
  const auto once = [&] {
    int last = 0;
    bool ok = false;
    rt.run(download_and_save(ctx, url, partial, target, &last, &ok));
    ok = ok && last == 100 && std::filesystem::file_size(target) == kFileSize;
    std::filesystem::remove(target);
    return ok;
  };
  // A round before the timed ones: the first of a process pays for what
  // later ones find made (the allocator's heap among them), whichever
  // benchmark runs it.
  bool ok = once();
  for (auto _ : state) {
    if (!ok || !(ok = once())) break;
  }
  if (!ok) state.SkipWithError("the download failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

std::size_t write_file(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
}

void BM_CurlGet(benchmark::State& state) {
  const std::string url = server().url("/file.bin");
  const auto target = folder() / "plain.bin";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_file);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  const auto once = [&] {
    std::FILE* file = std::fopen(target.c_str(), "wb");
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
    long status = 0;
    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const bool closed = std::fclose(file) == 0;
    const bool ok = rc == CURLE_OK && status == 200 && closed &&
                    std::filesystem::file_size(target) == kFileSize;
    std::filesystem::remove(target);
    return ok;
  };
  bool ok = once();
  for (auto _ : state) {
    if (!ok || !(ok = once())) break;
  }
  if (!ok) state.SkipWithError("the download failed");
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_RangedDownload)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGet)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vlim::bench::keep_temp_files_in_memory();
  return vlim::bench::run_with_ratios(argc, argv,
                                      {{"64 MiB file, 4 ranged parts vs one GET",
                                        "BM_RangedDownload/real_time", "BM_CurlGet/real_time"}});
}
