// Sequential POSTs of 1 KiB to an in-process server answering 200 with 16
// bytes: through HttpClient::post (libcurl thread, coroutine hand-off, text
// decoding), against the raw baseline of the same POSTs on one reused easy
// handle with curl_easy_perform.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/ratio.h"
#include "engine/src/network/http/http_client.h"
#include "tests/support/http_test_server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kPosts = 1000;
const std::string kBody(1024, 'b');
const std::string kAnswer(16, 'a');

vlim::test::HttpTestServer& server() {
  static vlim::test::HttpTestServer* s = [] {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    auto* made = new vlim::test::HttpTestServer;
    made->handle([](const vlim::test::HttpRequestRecord&) {
      return vlim::test::HttpReply::with(200, kAnswer);
    });
    return made;
  }();
  return *s;
}

void BM_HttpClientPost(benchmark::State& state) {
  const std::string url = server().url("/post");
  asio::io_context io;
  const auto client = vlim::HttpClient::new_(vlim::Platform::Linux, 0, 30s);
  for (auto _ : state) {
    auto done = asio::co_spawn(
        io,
        [](vlim::HttpClient client, std::string url) -> asio::awaitable<int> {
          int ok = 0;
          for (int i = 0; i < kPosts; ++i) {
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
    io.restart();
    if (done.get() != kPosts) state.SkipWithError("a post failed");
  }
  state.SetItemsProcessed(state.iterations() * kPosts);
}

std::size_t keep(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

void BM_CurlEasyPost(benchmark::State& state) {
  const std::string url = server().url("/post");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain");
  headers = curl_slist_append(headers, "Expect:");
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kBody.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    int ok = 0;
    for (int i = 0; i < kPosts; ++i) {
      answer.clear();
      if (curl_easy_perform(easy) == CURLE_OK && answer == kAnswer) ++ok;
    }
    if (ok != kPosts) state.SkipWithError("a post failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations() * kPosts);
}

BENCHMARK(BM_HttpClientPost)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlEasyPost)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"1000 sequential 1 KiB posts", "BM_HttpClientPost/real_time", "BM_CurlEasyPost/real_time"}});
}
