// Automatic reconnect after the server closed the link, against a bare TLS
// client that reconnects and writes the same frames, both to the TLS
// listener of the test server, in the same run.
//
// Subject: an engine with its hooks installed, connected once through the
// host's connect with the navigation data cached for the account. Each round
// the server closes the link; timed from the close until the post-connect
// pulls ("pullSeAtts", "pullMsg") are handed to the new link: the package
// loop's end, Idle, the reconnect task under the connecting lock, the retry
// loop (its first back-off set to 0: a deliberate wait, not work), the
// attempt (login-cache write, new link, TCP, verified TLS, Connect,
// ConnectAck), Connected, the login-cache records and the pulls. Baseline: a
// coroutine that closes its connection, connects again with the same
// verified TLS handshake, writes one Connect frame from fixed bytes, reads
// the ConnectAck and writes the two pull frames from fixed bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/support/connection_setup.h"
#include "bench/support/ratio.h"
#include "bench/support/temp_files.h"
#include "bench/support/two_threads.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/connection/connect.h"
#include "engine/src/module/connection/engine_hooks.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/vmsp_codec.h"
#include "logger/src/log/logger.h"
#include "tests/support/vmsp_test_server.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr int kRounds = 200;  // per benchmark iteration
constexpr int kPulls = 2;     // queries handed over after each connect

using Runtime = vlim::bench::TwoThreads;
using Folder = vlim::bench::RunTempPath;

std::shared_ptr<vlim::EngineContext> make_engine(const std::filesystem::path& folder) {
  vlim::Timeouts times;
  times.connect_backoff = {vlim::Millis{0}};
  auto engine = vlim::bench::make_connect_engine(folder, std::move(times));
  vlim::install_engine_hooks(*engine);
  return engine;
}

// Query hand-overs to the link, counted through the host's send hook.
struct HandOvers {
  std::mutex mutex;
  std::condition_variable changed;
  long count = 0;

  void add() {
    {
      std::lock_guard lock(mutex);
      ++count;
    }
    changed.notify_all();
  }
  long now() {
    std::lock_guard lock(mutex);
    return count;
  }
  bool wait_for(long target) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return count >= target; });
  }
};

// The account's navigation data cached on disk and in memory, the device
// report done, then the host's connect.
asio::awaitable<void> connect_first(std::shared_ptr<vlim::EngineContext> engine, std::uint16_t port,
                                    std::shared_ptr<HandOvers> handed, bool* ok) {
  co_await engine->status_manager().set_cmp_send_listener([handed](std::int32_t kind) {
    if (kind == 2) handed->add();
  });
  if (!co_await vlim::bench::cache_account(engine, port, vlim::bench::NaviCache::Disk)) {
    co_return;
  }
  auto [tx, rx] = vlim::make_one_shot<vlim::Result<std::string>>();
  co_await vlim::connect(
      engine, vlim::bench::kConnectToken, 0,
      [tx = std::move(tx)](vlim::Result<std::string> r) mutable { (void)tx.send(std::move(r)); });
  auto user = co_await rx.async_receive();
  *ok = user && *user && **user == vlim::bench::kConnectUser;
}

asio::awaitable<void> release(std::shared_ptr<vlim::EngineContext> engine) {
  co_await engine->connect_context().cancel_connect();
  co_await engine->connect_context().clear_cache_token();
  (void)co_await engine->set_connection_status(
      vlim::ConnectionStatus::disconnected(vlim::DisconnectError::UserLogout));
  co_await engine->db_agent().close();
}

// The offline pull ends with its first page.
void answer_pulls(vlim::test::VmspTestServer& server) {
  vlim::pb::PbPullMessageResponse page;
  page.set_recv_time(0);
  page.set_is_finished(1);
  const std::string bytes = page.SerializeAsString();
  server.on_query("pullMsg",
                  vlim::test::Answer{.body = vlim::test::Bytes(bytes.begin(), bytes.end())});
}

void BM_Reconnect(benchmark::State& state) {
  Folder folder("vlim-bench-reconnect", "", Folder::Kind::Folder);
  vlim::test::VmspTestServer server;
  answer_pulls(server);
  const auto port = vlim::bench::listen_tls(server);
  Runtime rt;
  auto engine = make_engine(folder.path());
  auto handed = std::make_shared<HandOvers>();
  bool ok = false;
  rt.run(connect_first(engine, port, handed, &ok));
  if (!ok) state.SkipWithError("the first connect failed");
  long target = kPulls;  // the first connect's pulls (the version report is not counted)
  ok = ok && handed->wait_for(target);
  for (auto _ : state) {
    for (int i = 0; i < kRounds && ok; ++i) {
      target = handed->now() + kPulls;
      server.close();
      ok = handed->wait_for(target);
    }
    if (!ok) state.SkipWithError("a reconnect did not hand its pulls over");
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
  rt.run(release(engine));
  if (!server.no_errors()) state.SkipWithError("the server refused a frame");
}

// The two pulls as the engine writes them on a new link: message ids 1, 2.
std::vector<std::uint8_t> pull_frames() {
  auto engine = std::make_shared<vlim::EngineContext>(
      std::make_shared<vlim::logging::Logger>("bench", nullptr), vlim::SupportedMessageTypes{});
  std::vector<std::uint8_t> frames;
  std::uint16_t id = 0;
  std::vector<vlim::VmspQuery> queries;
  queries.push_back(engine->request_builder.build_pull_conversation_status(0));
  queries.push_back(engine->request_builder.build_pull_message(0, 0, 0));
  for (auto& query : queries) {
    query.message_id = ++id;
    const auto frame = vlim::vmsp_encode(query.header.to_byte(), query.payload().value(), 0);
    frames.insert(frames.end(), frame->begin(), frame->end());
  }
  return frames;
}

asio::awaitable<void> bare_reconnects(ssl::context& tls, std::uint16_t port,
                                      const std::vector<std::uint8_t>& connect,
                                      const std::vector<std::uint8_t>& pulls, int count, bool* ok) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  std::optional<ssl::stream<tcp::socket>> stream;
  for (int i = 0; i < count; ++i) {
    if (stream) {
      boost::system::error_code ignored;
      stream->next_layer().close(ignored);
    }
    stream.emplace(ex, tls);
    const bool connected = co_await vlim::bench::bare_connect(*stream, port, connect);
    auto [pe, pn] = co_await asio::async_write(*stream, asio::buffer(pulls), kTuple);
    if (!connected || pe) *ok = false;
  }
  if (stream) {
    boost::system::error_code ignored;
    stream->next_layer().close(ignored);
  }
}

void BM_BareTlsReconnect(benchmark::State& state) {
  vlim::test::VmspTestServer server;
  answer_pulls(server);
  const auto port = vlim::bench::listen_tls(server);
  auto tls = vlim::bench::tls_client_context();
  const auto connect = vlim::bench::connect_frame();
  const auto pulls = pull_frames();
  Runtime rt;
  bool ok = true;
  for (auto _ : state) {
    rt.run(bare_reconnects(tls, port, connect, pulls, kRounds, &ok));
    if (!ok) state.SkipWithError("a bare reconnect failed");
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}

BENCHMARK(BM_BareTlsReconnect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reconnect)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"reconnect after a server close vs bare TLS reconnect", "BM_Reconnect/real_time",
        "BM_BareTlsReconnect/real_time"}});
}
