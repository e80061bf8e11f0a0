// One connection attempt against a bare TLS client, both to the TLS listener
// of the test server, in the same run.
//
// Subject: connect_once with the navigation data in memory (stored just now,
// so no refresh starts), the login cache of the account and the same user's
// database already open, no report due: the login-cache write, a new link
// (ping and protocol agents), TCP connect, verified TLS handshake, the
// Connect, the ConnectAck and its answer (the user's key/value files, already
// open). Baseline: a coroutine doing a TCP connect, the same verified TLS
// handshake, one Connect frame written from fixed bytes and the ConnectAck
// read. The login-cache write alone is measured beside them: it rewrites
// "global.kv" durably on every attempt.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>

#include "bench/support/connection_setup.h"
#include "bench/support/ratio.h"
#include "bench/support/temp_files.h"
#include "bench/support/two_threads.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/connection/connect_once.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/global_store.h"
#include "tests/support/vmsp_test_server.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using vlim::bench::kConnectAppKey;
using vlim::bench::kConnectToken;
using vlim::bench::kConnectUser;

constexpr int kAttempts = 20;  // per benchmark iteration

using Runtime = vlim::bench::TwoThreads;
using Folder = vlim::bench::RunTempPath;
constexpr const char* kFolderStem = "vlim-bench-connect";

// The state of a second attempt of one account: login cache, navigation
// data in memory and cached now, the user's database open, reports done.
asio::awaitable<void> prepare(std::shared_ptr<vlim::EngineContext> engine, std::uint16_t port,
                              bool* ok) {
  if (!co_await vlim::bench::cache_account(engine, port, vlim::bench::NaviCache::Memory)) {
    co_return;
  }
  if (!co_await engine->global_store()->set_login_cache_user_id(kConnectUser)) co_return;
  auto opened = co_await engine->db_agent().try_open(
      engine, vlim::app_store_folder(engine->engine_config()), kConnectUser);
  *ok = opened.has_value();
}

asio::awaitable<void> attempts(std::shared_ptr<vlim::EngineContext> engine, int count, bool* ok) {
  for (int i = 0; i < count; ++i) {
    auto user = co_await vlim::connect_once(engine, kConnectToken, false);
    if (!user || *user != kConnectUser) *ok = false;
  }
}

asio::awaitable<void> release(std::shared_ptr<vlim::EngineContext> engine) {
  co_await engine->connect_context().release_connection_context();
  co_await engine->db_agent().close();
}

void BM_ConnectOnce(benchmark::State& state) {
  Folder folder(kFolderStem, "", Folder::Kind::Folder);
  vlim::test::VmspTestServer server;
  const auto port = vlim::bench::listen_tls(server);
  Runtime rt;
  auto engine = vlim::bench::make_connect_engine(folder.path());
  bool ok = false;
  rt.run(prepare(engine, port, &ok));
  if (!ok) state.SkipWithError("setup failed");
  for (auto _ : state) {
    rt.run(attempts(engine, kAttempts, &ok));
    if (!ok) state.SkipWithError("an attempt failed");
  }
  state.SetItemsProcessed(state.iterations() * kAttempts);
  rt.run(release(engine));
  if (!server.no_errors()) state.SkipWithError("the server refused a frame");
}

asio::awaitable<void> cache_writes(std::shared_ptr<vlim::EngineContext> engine, int count,
                                   bool* ok) {
  auto store = engine->global_store();
  for (int i = 0; i < count && store; ++i) {
    if (!co_await store->set_login_cache_app_key_and_token_to_disk(kConnectAppKey, kConnectToken)) {
      *ok = false;
    }
  }
}

void BM_LoginCacheWrite(benchmark::State& state) {
  Folder folder(kFolderStem, "", Folder::Kind::Folder);
  Runtime rt;
  auto engine = vlim::bench::make_connect_engine(folder.path());
  bool ok = true;
  for (auto _ : state) {
    rt.run(cache_writes(engine, kAttempts, &ok));
    if (!ok) state.SkipWithError("a write failed");
  }
  state.SetItemsProcessed(state.iterations() * kAttempts);
}

asio::awaitable<void> bare_attempts(ssl::context& tls, std::uint16_t port,
                                    const std::vector<std::uint8_t>& frame, int count, bool* ok) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    ssl::stream<tcp::socket> stream(ex, tls);
    if (!co_await vlim::bench::bare_connect(stream, port, frame)) *ok = false;
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
  }
}

void BM_BareTlsConnect(benchmark::State& state) {
  vlim::test::VmspTestServer server;
  const auto port = vlim::bench::listen_tls(server);
  auto tls = vlim::bench::tls_client_context();
  const auto frame = vlim::bench::connect_frame();
  Runtime rt;
  bool ok = true;
  for (auto _ : state) {
    rt.run(bare_attempts(tls, port, frame, kAttempts, &ok));
    if (!ok) state.SkipWithError("a bare attempt failed");
  }
  state.SetItemsProcessed(state.iterations() * kAttempts);
}

BENCHMARK(BM_BareTlsConnect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectOnce)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginCacheWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"connection attempt vs bare TLS connect", "BM_ConnectOnce/real_time",
        "BM_BareTlsConnect/real_time"}});
}
