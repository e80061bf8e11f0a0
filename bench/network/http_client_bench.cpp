// Sequential POSTs of 1 KiB to an in-process server answering 200 with 16
// bytes: through HttpClient::post (libcurl thread, coroutine hand-off, text
// decoding), against the raw baseline of the same POSTs on one reused easy
// handle with curl_easy_perform.
//
// Answers of 4 MiB of bytes that are invalid in their encoding, labelled gbk
// (decoded through iconv) against the same bytes labelled utf-8: a hostile
// answer in a legacy encoding must cost about what it costs in UTF-8.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/ratio.h"
#include "engine/src/network/http/http_client.h"
#include "tests/support/http_test_server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Posts per iteration; the cost of starting the coroutine and the io_context is spread over all of
// them.
constexpr int kPosts = 1000;
const std::string kBody(1024, 'b');
const std::string kAnswer(16, 'a');
// The byte 0xFF never occurs in valid UTF-8, so under that label no part of the body decodes as
// ordinary text.
const std::string kInvalid(vlim::kMaxAnswerText, '\xFF');

// Created on first use, shared by the benchmarks and never deleted, so it takes no part in
// destruction at exit. The proxy exception is set before the server's address is handed out, so a
// proxy in the environment does not catch loopback requests.
vlim::test::HttpTestServer& server() {
  static vlim::test::HttpTestServer* s = [] {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    auto* made = new vlim::test::HttpTestServer;
    // The label is taken from the path: "/invalid/gbk" is answered with charset=gbk. Other paths
    // get the short answer.
    made->handle([](const vlim::test::HttpRequestRecord& r) {
      constexpr std::string_view kInvalidPath = "/invalid/";
      if (r.target.starts_with(kInvalidPath)) {
        const std::string label = r.target.substr(kInvalidPath.size());
        return vlim::test::HttpReply::with(200, kInvalid,
                                           {{"Content-Type", "text/plain; charset=" + label}});
      }
      return vlim::test::HttpReply::with(200, kAnswer);
    });
    return made;
  }();
  return *s;
}

void BM_HttpClientPost(benchmark::State& state) {
  const std::string url = server().url("/post");
  asio::io_context io;
  // Built outside the loop, so its construction is not timed and the iterations share one client.
  const auto client = vlim::HttpClient::new_(vlim::Platform::Linux, 0, 30s);
  for (auto _ : state) {
    auto done = asio::co_spawn(
        io,
        [](vlim::HttpClient client, std::string url) -> asio::awaitable<int> {
          int ok = 0;
          for (int i = 0; i < kPosts; ++i) {
            // Built anew for each post because the call takes the map by move.
            vlim::HeaderMap headers;
            headers.emplace("Content-Type", "text/plain");
            auto post = client.post(url, std::move(headers), kBody);
            auto answer = co_await std::move(post);
            if (answer && answer->text == kAnswer) ++ok;
          }
          co_return ok;
        }(client, url),
        asio::use_future);
    io.run();
    // run() returns once the work is done and leaves the context stopped. Without restart() the
    // next iteration's run() would return at once and done.get() would block.
    io.restart();
    if (done.get() != kPosts) state.SkipWithError("a post failed");
  }
  state.SetItemsProcessed(state.iterations() * kPosts);
}

// One answer of kInvalid bytes per iteration, each byte decoded to U+FFFD.
void BM_InvalidAnswer(benchmark::State& state, const char* label) {
  const std::string url = server().url(std::string("/invalid/") + label);
  asio::io_context io;
  const auto client = vlim::HttpClient::new_(vlim::Platform::Linux, 0, 300s);
  for (auto _ : state) {
    auto done = asio::co_spawn(
        io,
        [](vlim::HttpClient client, std::string url) -> asio::awaitable<std::size_t> {
          auto answer = co_await client.post(url, {}, "");
          // A failed request or another status counts as size 0, which can never match the
          // expected size.
          co_return answer && answer->status == 200 ? answer->text.size() : 0;
        }(client, url),
        asio::use_future);
    io.run();
    io.restart();
    // U+FFFD takes three bytes in UTF-8, so 4,194,304 invalid bytes must become 12,582,912 bytes
    // of text.
    if (done.get() != kInvalid.size() * 3) state.SkipWithError("an answer was not decoded");
  }
  // Counts the bytes the server sent, not the threefold text they decode to.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInvalid.size()));
}

// Write callback for libcurl, which may deliver an answer in several pieces. Returning anything
// but the full size would make libcurl abort the transfer.
std::size_t keep(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// The handle is set up once, outside the timed loop, and libcurl can keep its connection open from
// one perform to the next.
void BM_CurlEasyPost(benchmark::State& state) {
  const std::string url = server().url("/post");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain");
  // A header name with nothing after the colon stops libcurl from adding that header itself, so no
  // post waits for a "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer and does not copy the body, so the body must outlive the transfers;
  // kBody does.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kBody.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    int ok = 0;
    for (int i = 0; i < kPosts; ++i) {
      // `keep` only appends, so without this the second answer would be 32 bytes long and fail the
      // comparison.
      answer.clear();
      if (curl_easy_perform(easy) == CURLE_OK && answer == kAnswer) ++ok;
    }
    if (ok != kPosts) state.SkipWithError("a post failed");
  }
  // libcurl uses the list without copying it, so it can be freed only after the last perform.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations() * kPosts);
}

// Much of the work happens on other threads, so wall time is measured rather than the CPU time of
// the benchmark thread.
BENCHMARK(BM_HttpClientPost)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlEasyPost)->UseRealTime()->Unit(benchmark::kMillisecond);
// The second argument becomes part of the name, giving "BM_InvalidAnswer/gbk/real_time" as main
// expects.
BENCHMARK_CAPTURE(BM_InvalidAnswer, gbk, "gbk")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InvalidAnswer, utf8, "utf-8")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"1000 sequential 1 KiB posts", "BM_HttpClientPost/real_time", "BM_CurlEasyPost/real_time"},
       {"4 MiB answer of invalid bytes labelled gbk vs labelled utf-8",
        "BM_InvalidAnswer/gbk/real_time", "BM_InvalidAnswer/utf8/real_time"}});
}
