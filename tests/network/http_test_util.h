#pragma once
// Shared pieces of the HTTP client tests: a runtime, the developer-log
// recorder, loopback without proxies, and small request helpers.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/network/http/http_client.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/http_test_server.h"
#include "tests/support/no_proxy.h"

namespace vlim::testing {

using test::clear_proxies;

// The texts of the records written since the last take.
inline std::vector<std::string> record_texts(test::DevLogRecorder& log) {
  std::vector<std::string> texts;
  for (auto& r : log.take()) texts.push_back(std::move(r.text));
  return texts;
}

// A body of `text`, served in pieces of at most `piece` bytes, that can start
// again.
inline UploadBody body_of(std::string text, std::size_t piece = 4096) {
  struct Source {
    std::string text;
    std::size_t at = 0;
  };
  auto source = std::make_shared<Source>(Source{std::move(text)});
  UploadBody body;
  body.length = source->text.size();
  body.read = [source, piece](std::span<char> buf) -> std::optional<std::size_t> {
    const std::size_t n = std::min({buf.size(), piece, source->text.size() - source->at});
    std::copy_n(source->text.data() + source->at, n, buf.data());
    source->at += n;
    return n;
  };
  body.rewind = [source] {
    source->at = 0;
    return true;
  };
  return body;
}

// Awaits `aw` and keeps its value in `out`. Spawning this instead of `aw`
// itself sends every result type through the one void instantiation of
// co_spawn, which is what costs compile time.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> aw, std::optional<T>& out) {
  out.emplace(co_await std::move(aw));
}

// Runs `aw` on `rt` and waits for its value.
template <class T>
T run_value(Runtime& rt, asio::awaitable<T> aw) {
  std::optional<T> out;
  rt.run(store(std::move(aw), out));
  return std::move(*out);
}

// A port on which nothing listens.
inline std::uint16_t closed_port() {
  test::HttpTestServer gone;
  return gone.port();
}

// The common fixture of the client tests: a runtime, the recorder and one
// plain server, which must have recorded no error at the end.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::clear_proxies(); }

  void TearDown() override { EXPECT_EQ(server.errors(), std::vector<std::string>{}); }

  // The production time-out: a test of content never depends on speed; a
  // test of the time-out itself passes a short one.
  HttpClient client(Millis timeout = std::chrono::seconds(30), Platform platform = Platform::Linux,
                    std::uint8_t cloud_type = 0) {
    return HttpClient::new_(platform, cloud_type, timeout);
  }

  // Serves `reply` to every request.
  void serve(test::HttpReply reply) {
    server.handle([reply](const test::HttpRequestRecord&) { return reply; });
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return run_value(rt, std::move(aw));
  }

  test::DevLogRecorder& log = test::DevLogRecorder::install();
  Runtime rt{2};
  test::HttpTestServer server;
};

}  // namespace vlim::testing
