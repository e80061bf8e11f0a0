// The libcurl thread: cancellation, release of what a transfer holds, and
// many transfers at once from several threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/src/network/http/submit_gate.h"
#include "engine/src/platform/race.h"
#include "tests/network/http_test_util.h"
#include "tests/support/child_process.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequestRecord;
using test::HttpTestServer;
using testing::Runtime;

std::string list_descriptors() {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += entry.path().filename().string() + "->" +
           std::filesystem::read_symlink(entry.path(), ec).string() + "\n";
  }
  return out;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A source that hands out 1 KiB every 2 ms until cancelled, and says when it
// is released.
UploadBody slow_body(std::shared_ptr<std::atomic<bool>> released) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> released;
    ~Mark() { released->store(true); }
  };
  UploadBody body;
  body.length = 8u * 1024 * 1024;
  body.read = [mark = std::make_shared<Mark>(Mark{std::move(released)})](
                  std::span<char> buf) -> std::optional<std::size_t> {
    std::this_thread::sleep_for(2ms);
    const std::size_t n = std::min<std::size_t>(buf.size(), 1024);
    std::fill_n(buf.data(), n, 'u');
    return n;
  };
  return body;
}

// Runs in a child: the count of open descriptors must not depend on what
// earlier tests left in the connection cache.
TEST(HttpDriverChild, CancelledRequestsEndAtOnceAndReleaseEverything) {
  if (std::getenv("VLIM_HTTP_DRIVER_CHILD") == nullptr) GTEST_SKIP() << "runs as a child";
  testing::clear_proxies();
  HttpTestServer server;
  server.handle([](const HttpRequestRecord& r) {
    if (r.target == "/warm") {
      auto reply = HttpReply::with(200, "warm");
      reply.close = true;
      return reply;
    }
    return HttpReply::with(200).as(HttpReply::Mode::Silent);
  });
  // One thread: racing an awaitable on a runtime of several threads without a
  // strand lets Asio write the coroutine's cancellation state from the timer's
  // thread while the coroutine runs on another.
  Runtime rt{1};
  const auto client = HttpClient::new_(Platform::Linux, 0, 60s);
  // Starts the libcurl thread; the answer closes its connection.
  ASSERT_TRUE(testing::run_value(rt, with_timeout(client.post(server.url("/warm"), {}, ""), 10s)));
  ASSERT_TRUE(server.wait_closed(1, 30s));
  const std::size_t baseline = open_descriptors();
  const std::string before = list_descriptors();

  // The server never answers: only the race's own time-out ends the wait.
  const auto raced =
      testing::run_value(rt, with_timeout(client.post(server.url("/silent"), {}, "x"), 50ms));
  EXPECT_EQ(raced, std::unexpected(WaitError::TimedOut));
  EXPECT_TRUE(server.wait_closed(2, 30s));

  // An upload cancelled while its body is being sent: the source is released
  // on the libcurl thread and no progress report comes afterwards.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto reports = std::make_shared<std::atomic<int>>(0);
  auto body = slow_body(released);
  body.on_sent = [reports](std::uint64_t) { reports->fetch_add(1); };
  const auto cancelled = testing::run_value(
      rt,
      with_timeout(client.upload_file_with_body("PUT", server.url("/upload"), {}, std::move(body)),
                   100ms));
  EXPECT_EQ(cancelled, std::unexpected(WaitError::TimedOut));
  const int reported = reports->load();
  EXPECT_TRUE(eventually([&] { return released->load(); }));
  EXPECT_TRUE(server.wait_closed(3, 30s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reports->load(), reported);

  EXPECT_TRUE(eventually([&] { return open_descriptors() == baseline; }))
      << open_descriptors() << " open, " << baseline << " before\n"
      << before << "now\n"
      << list_descriptors();
  EXPECT_EQ(server.errors(), std::vector<std::string>{});
}

TEST(HttpDriver, CancelledRequestsEndAtOnceAndReleaseEverything) {
  const auto child = test::run_self("HttpDriverChild.*", {"VLIM_HTTP_DRIVER_CHILD=1"});
  EXPECT_EQ(child.exit_code, 0) << child.out;
}

TEST(HttpDriver, ARuntimeThatGoesAwayAbandonsItsRequests) {
  testing::clear_proxies();
  HttpTestServer server;
  server.handle(
      [](const HttpRequestRecord&) { return HttpReply::with(200).as(HttpReply::Mode::Silent); });
  {
    Runtime rt{2};
    asio::co_spawn(rt.io(), HttpClient::new_(Platform::Linux, 0, 60s).post(server.url("/"), {}, ""),
                   asio::detached);
    ASSERT_TRUE(server.wait_requests(1, 30s));
  }
  EXPECT_TRUE(server.wait_closed(1, 30s));
  EXPECT_EQ(server.errors(), std::vector<std::string>{});
}

// A request that waits at a gate is sent only once the gate opens to it,
// from whichever thread opens it; one its gate shuts, or whose caller stops
// waiting first, is never sent, and fails without a record.
TEST(HttpDriver, AGatedRequestGoesOnlyWhenItsGateOpensToIt) {
  testing::clear_proxies();
  HttpTestServer server;
  server.handle([](const HttpRequestRecord&) { return HttpReply::with(200, "body"); });
  Runtime rt{2};
  const auto client = HttpClient::new_(Platform::Linux, 0, 30s);
  const auto get = [&](std::shared_ptr<SubmitGate> gate) {
    return client.with_gate(std::move(gate)).get_stream(server.url("/f"), {}, {}, {});
  };
  using Got = std::expected<StreamAnswer, StreamError>;
  const auto sent = [](const Got& got) { return got && got->status == 200 && got->text == "body"; };

  auto shut = std::make_shared<SubmitGate>();
  shut->open(false);
  const Got refused = testing::run_value(rt, get(shut));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<EngineError>(refused.error()), EngineError::HttpReqFailed);
  EXPECT_TRUE(shut->dropped());
  EXPECT_TRUE(server.requests().empty());

  auto open = std::make_shared<SubmitGate>();
  open->open(true);
  EXPECT_TRUE(sent(testing::run_value(rt, get(open))));
  EXPECT_FALSE(open->dropped());

  // Held until another thread opens the gate.
  auto later = std::make_shared<SubmitGate>();
  std::optional<Got> held;
  auto done = rt.start(testing::store(get(later), held));
  EXPECT_FALSE(server.wait_requests(2, 300ms)) << "sent before the gate opened";
  std::thread([later] { later->open(true); }).join();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(sent(*held));

  // The caller stopped waiting before the gate opened: nothing goes.
  auto left = std::make_shared<SubmitGate>();
  const auto stopped = testing::run_value(rt, with_timeout(get(left), 200ms));
  EXPECT_EQ(stopped, std::unexpected(WaitError::TimedOut));
  left->open(true);
  EXPECT_TRUE(left->dropped());
  EXPECT_FALSE(server.wait_requests(3, 300ms)) << "sent after its caller stopped waiting";
  EXPECT_EQ(server.errors(), std::vector<std::string>{});
}

TEST(HttpDriver, ManyRequestsFromManyThreadsCompleteOrCancelCleanly) {
  testing::clear_proxies();
  HttpTestServer server;
  server.handle([](const HttpRequestRecord& r) { return HttpReply::with(200, r.body); });
  Runtime rt{4};
  const auto client = HttpClient::new_(Platform::Linux, 0, 30s);
  constexpr int kRequests = 48;
  std::vector<std::optional<std::expected<HttpAnswer, HttpError>>> answers(kRequests);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kRequests; ++i) {
    done.push_back(asio::co_spawn(
        rt.io(),
        testing::store(client.post(server.url("/echo"), {}, "request " + std::to_string(i)),
                       answers[i]),
        asio::use_future));
  }
  for (auto& d : done) d.get();
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(answers[i], (HttpAnswer{200, "request " + std::to_string(i)})) << i;
  }

  // Cancellations racing with completions on the libcurl thread (the racing
  // coroutines on one runtime thread, see above).
  Runtime single{1};
  std::mt19937 random(7);
  std::vector<std::optional<std::expected<std::expected<HttpAnswer, HttpError>, WaitError>>> raced(
      kRequests);
  done.clear();
  for (int i = 0; i < kRequests; ++i) {
    const auto limit = std::chrono::microseconds(random() % 3000);
    done.push_back(asio::co_spawn(
        single.io(),
        testing::store(with_timeout(client.post(server.url("/echo"), {}, std::to_string(i)), limit),
                       raced[i]),
        asio::use_future));
  }
  for (auto& d : done) d.get();
  for (int i = 0; i < kRequests; ++i) {
    const auto& r = *raced[i];
    if (r) {
      EXPECT_EQ(*r, (HttpAnswer{200, std::to_string(i)})) << i;
    } else {
      EXPECT_EQ(r.error(), WaitError::TimedOut) << i;
    }
  }
  // The client still works after all that.
  EXPECT_EQ(testing::run_value(rt, client.post(server.url("/echo"), {}, "last")),
            (HttpAnswer{200, "last"}));
  EXPECT_EQ(server.errors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vlim
