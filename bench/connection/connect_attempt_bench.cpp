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

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/support/ratio.h"
#include "bench/support/two_threads.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/connection/connect_once.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/package/connect.h"
#include "engine/src/vmsp/vmsp_codec.h"
#include "logger/src/log/logger.h"
#include "tests/support/test_cert.h"
#include "tests/support/vmsp_test_server.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr int kAttempts = 20;  // per benchmark iteration
constexpr const char* kAppKey = "bench-app-key";
constexpr const char* kToken = "bench-token";
constexpr const char* kUser = "test-user";  // what the test server confirms

using Runtime = vlim::bench::TwoThreads;

struct Folder {
  Folder() {
    path = std::filesystem::temp_directory_path() /
           ("vlim-bench-connect-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

std::shared_ptr<vlim::EngineContext> make_engine(const std::filesystem::path& folder) {
  vlim::EngineBuilderParam param;
  param.app_key = kAppKey;
  param.platform = vlim::Platform::Linux;
  param.device_id = "bench-device";
  param.package_name = "com.example.bench";
  param.sdk_version = "5.1";
  const std::string store = folder.string();
  vlim::EngineConfig config = vlim::EngineConfig::new_from_builder(
      std::move(param), "0.17.1", 0, store, store + "/file", {"127.0.0.1:1"}, "", "", false,
      false, false, "");
  config.trusted_roots_pem = vlim::test::test_certificates().ca_pem;
  return std::make_shared<vlim::EngineContext>(
      std::make_shared<vlim::logging::Logger>("bench", nullptr), vlim::SupportedMessageTypes{},
      std::move(config), vlim::Timeouts{});
}

// The state of a second attempt of one account: login cache, navigation
// data in memory and cached now, the user's database open, reports done.
asio::awaitable<void> prepare(std::shared_ptr<vlim::EngineContext> engine, std::uint16_t port,
                              bool* ok) {
  auto store = engine->global_store();
  if (!store) co_return;
  co_await store->set_login_cache_app_key_and_token_to_memory(kAppKey, kToken);
  if (!co_await store->set_login_cache_user_id(kUser)) co_return;
  vlim::NaviData navi;
  navi.server_addr_vec.push_back({"127.0.0.1:" + std::to_string(port), 2, 1});
  co_await engine->env().set_navi_data(engine->status_manager(), navi);
  const auto now = engine->env().current_timestamp();
  if (!co_await store->set_login_cache_navi_timestamp(now)) co_return;
  co_await store->set_report_active_info_cache_timestamp(engine->env().clock().now_ms());
  auto opened = co_await engine->db_agent().try_open(
      engine, vlim::app_store_folder(engine->engine_config()), kUser);
  *ok = opened.has_value();
}

asio::awaitable<void> attempts(std::shared_ptr<vlim::EngineContext> engine, int count, bool* ok) {
  for (int i = 0; i < count; ++i) {
    auto user = co_await vlim::connect_once(engine, kToken, false);
    if (!user || *user != kUser) *ok = false;
  }
}

asio::awaitable<void> release(std::shared_ptr<vlim::EngineContext> engine) {
  co_await engine->connect_context().release_connection_context();
  co_await engine->db_agent().close();
}

void BM_ConnectOnce(benchmark::State& state) {
  Folder folder;
  vlim::test::VmspTestServer server;
  server.keep_frames(false);
  const auto port = server.listen(vlim::test::VmspTestServer::Behavior::Tls);
  Runtime rt;
  auto engine = make_engine(folder.path);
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
    if (!co_await store->set_login_cache_app_key_and_token_to_disk(kAppKey, kToken)) *ok = false;
  }
}

void BM_LoginCacheWrite(benchmark::State& state) {
  Folder folder;
  Runtime rt;
  auto engine = make_engine(folder.path);
  bool ok = true;
  for (auto _ : state) {
    rt.run(cache_writes(engine, kAttempts, &ok));
    if (!ok) state.SkipWithError("a write failed");
  }
  state.SetItemsProcessed(state.iterations() * kAttempts);
}

std::vector<std::uint8_t> connect_frame() {
  vlim::VmspConnect connect("com.example.bench", kAppKey, kToken, "bench-device",
                            "PC-||||", "5.1", {}, 0, nullptr, 3);
  return vlim::vmsp_encode(0x14, connect.payload().value(), 0).value();
}

asio::awaitable<void> bare_attempts(ssl::context& tls, std::uint16_t port,
                                    const std::vector<std::uint8_t>& frame, int count, bool* ok) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    ssl::stream<tcp::socket> stream(ex, tls);
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    auto [ce] = co_await stream.next_layer().async_connect(
        {asio::ip::address_v4::loopback(), port}, kTuple);
    stream.next_layer().set_option(tcp::no_delay(true));
    auto [he] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
    auto [we, wn] = co_await asio::async_write(stream, asio::buffer(frame), kTuple);
    std::array<std::uint8_t, 64> ack{};
    auto [re, rn] = co_await stream.async_read_some(asio::buffer(ack), kTuple);
    if (ce || he || we || re || rn == 0) *ok = false;
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
  }
}

void BM_BareTlsConnect(benchmark::State& state) {
  vlim::test::VmspTestServer server;
  server.keep_frames(false);
  const auto port = server.listen(vlim::test::VmspTestServer::Behavior::Tls);
  ssl::context tls(ssl::context::tls_client);
  const auto& ca = vlim::test::test_certificates().ca_pem;
  tls.add_certificate_authority(asio::buffer(ca.data(), ca.size()));
  const auto frame = connect_frame();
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
