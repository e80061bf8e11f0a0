/*
 * Uploads one generated file again and again to an in-process HTTP server and reports the bytes
 * sent per second. The file and the server are made on first use and shared by the benchmarks of
 * the process. One loop drives a plain libcurl handle on the benchmark's thread; the other runs
 * whatever upload coroutine its caller makes, on an io_context of its own. The server answers a
 * whole-file PUT with 200 only if the body has the full size, so the status check in either loop
 * also catches a short upload.
 */
#include "bench/upload/upload_bench_support.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/temp_files.h"

namespace vlim::bench {

const std::string& upload_file() {
  // Only names the path and removes it at exit; the initialiser below writes the file, so this
  // static must come first.
  static const RunTempPath file("vlim-bench-upload", ".bin", RunTempPath::Kind::File);
  static const std::string path = [] {
    const auto& p = file.path();
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    // Since 131 is odd, the bytes run through all 256 values before repeating: 0, 131, 6, 137 and
    // so on.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (std::uint64_t n = 0; n < kUploadFileSize; n += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p.string();
  }();
  return path;
}

test::HttpTestServer& upload_store() {
  static test::HttpTestServer* s = [] {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    auto* made = new test::HttpTestServer;
    made->drop_bodies();
    made->handle([](const test::HttpRequestRecord& r) {
      if (r.method == "POST" && r.target.ends_with("?uploads")) {
        return test::HttpReply::with(200, "<R><UploadId>u1</UploadId></R>");
      }
      if (r.method == "POST" && r.target.find("?uploadId=") != std::string::npos) {
        return test::HttpReply::with(200, "<R><Location>done</Location></R>");
      }
      // Tested before the plain PUT, whose size check would refuse a part.
      if (r.method == "PUT" && r.target.find("?partNumber=") != std::string::npos) {
        return test::HttpReply::with(200, "", {{"ETag", "\"e\""}});
      }
      return test::HttpReply::with(r.method == "PUT" && r.body.size() == kUploadFileSize ? 200
                                                                                         : 400);
    });
    return made;
  }();
  return *s;
}

namespace {

std::size_t read_file(char* buf, std::size_t size, std::size_t count, void* file) {
  return std::fread(buf, size, count, static_cast<std::FILE*>(file));
}

// Must claim every byte, as libcurl aborts the transfer on a smaller count.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

}  // namespace

void BM_CurlPut(benchmark::State& state) {
  const std::string url = upload_store().url("/bucket/object");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  // An empty Expect header stops libcurl from asking for "100 Continue" and waiting before it
  // sends the body. libcurl does not copy the list, so it is freed only after the loop.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kUploadFileSize));
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_file);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    std::FILE* file = std::fopen(upload_file().c_str(), "rb");
    curl_easy_setopt(easy, CURLOPT_READDATA, file);
    long status = 0;
    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::fclose(file);
    if (rc != CURLE_OK || status != 200) state.SkipWithError("the upload failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadFileSize));
}

void run_uploads(benchmark::State& state, MakeUpload make) {
  asio::io_context io;
  for (auto _ : state) {
    // Shared with the progress callback, so it lives as long as either needs it.
    auto last = std::make_shared<int>(0);
    auto upload = make([last](std::uint8_t p) { *last = p; },
                       HttpClient::new_(Platform::Linux, 0, std::chrono::seconds(300)),
                       common::UniqueFd(::open(upload_file().c_str(), O_RDONLY | O_CLOEXEC)));
    // Only queues the upload, which then runs on this thread inside run.
    auto done = asio::co_spawn(io, std::move(upload), asio::use_future);
    io.run();
    // run leaves the io_context stopped; without a restart the next iteration's upload would never
    // start and get would block.
    io.restart();
    const auto result = done.get();
    if (!result || result->status != 200 || *last != 100) state.SkipWithError("the upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadFileSize));
}

}  // namespace vlim::bench
