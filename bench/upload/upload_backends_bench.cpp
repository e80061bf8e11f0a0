// A 64 MiB file PUT to an in-process server that keeps no body: through the
// MinIO back-end (file body read with pread in 4096-byte pieces on the
// libcurl thread, progress counted on the caller's executor, Content-Length),
// against the raw baseline of one libcurl PUT of the same file
// (CURLOPT_UPLOAD, CURLOPT_INFILESIZE_LARGE, a read callback on fread).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/ratio.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/network/http/uploader/impls/minio.h"
#include "tests/support/http_test_server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t kFileSize = 64u * 1024 * 1024;

vlim::test::HttpTestServer& server() {
  static vlim::test::HttpTestServer* s = [] {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    auto* made = new vlim::test::HttpTestServer;
    made->drop_bodies();
    made->handle([](const vlim::test::HttpRequestRecord& r) {
      return vlim::test::HttpReply::with(r.body.size() == kFileSize ? 200 : 400);
    });
    return made;
  }();
  return *s;
}

const std::string& file_path() {
  static const std::string path = [] {
    const auto p = std::filesystem::temp_directory_path() /
                   ("vlim-bench-upload-" + std::to_string(::getpid()) + ".bin");
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (std::uint64_t n = 0; n < kFileSize; n += block.size())
      out.write(block.data(), block.size());
    std::atexit([] { std::filesystem::remove(file_path()); });
    return p.string();
  }();
  return path;
}

void BM_MinioPut(benchmark::State& state) {
  const std::string url = server().url("/bucket/object");
  vlim::UploadContext ctx{std::make_shared<vlim::EngineConfig>(), nullptr, nullptr};
  const auto option = vlim::UploadOption::new_(file_path(), vlim::MediaType{4}, vlim::MimeType{3},
                                               "", "object", kFileSize, 1);
  vlim::MinioImpl backend;
  backend.url = url;
  backend.authorization = "AWS4-HMAC-SHA256 Credential=x";
  backend.content_sha256 = "UNSIGNED-PAYLOAD";
  backend.date = "20240101T000000Z";
  asio::io_context io;
  for (auto _ : state) {
    int last = 0;
    auto upload =
        backend.upload_file([&last](std::uint8_t p) { last = p; },
                            vlim::HttpClient::new_(vlim::Platform::Linux, 0, 300s), ctx, option,
                            vlim::common::UniqueFd(::open(file_path().c_str(), O_RDONLY)));
    auto done = asio::co_spawn(io, std::move(upload), asio::use_future);
    io.run();
    io.restart();
    const auto result = done.get();
    if (!result || result->status != 200 || last != 100) state.SkipWithError("the upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

std::size_t read_file(char* buf, std::size_t size, std::size_t count, void* file) {
  return std::fread(buf, size, count, static_cast<std::FILE*>(file));
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

void BM_CurlPut(benchmark::State& state) {
  const std::string url = server().url("/bucket/object");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kFileSize));
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_file);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    std::FILE* file = std::fopen(file_path().c_str(), "rb");
    curl_easy_setopt(easy, CURLOPT_READDATA, file);
    long status = 0;
    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::fclose(file);
    if (rc != CURLE_OK || status != 200) state.SkipWithError("the upload failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_MinioPut)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPut)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv, {{"64 MiB file PUT", "BM_MinioPut/real_time", "BM_CurlPut/real_time"}});
}
