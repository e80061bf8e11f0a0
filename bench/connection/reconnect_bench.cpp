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

#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/support/ratio.h"
#include "bench/support/two_threads.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/connection/connect.h"
#include "engine/src/module/connection/engine_hooks.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/package/connect.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/vmsp_codec.h"
#include "logger/src/log/logger.h"
#include "tests/support/test_cert.h"
#include "tests/support/vmsp_test_server.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr int kRounds = 200;  // per benchmark iteration
constexpr int kPulls = 2;     // queries handed over after each connect
constexpr const char* kAppKey = "bench-app-key";
constexpr const char* kToken = "bench-token";
constexpr const char* kUser = "test-user";  // what the test server confirms

using Runtime = vlim::bench::TwoThreads;

struct Folder {
  Folder() {
    path = std::filesystem::temp_directory_path() /
           ("vlim-bench-reconnect-" + std::to_string(::getpid()));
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
  vlim::EngineConfig config =
      vlim::EngineConfig::new_from_builder(std::move(param), "0.17.1", 0, store, store + "/file",
                                           {"127.0.0.1:1"}, "", "", false, false, false, "");
  config.trusted_roots_pem = vlim::test::test_certificates().ca_pem;
  vlim::Timeouts times;
  times.connect_backoff = {vlim::Millis{0}};
  auto engine = std::make_shared<vlim::EngineContext>(
      std::make_shared<vlim::logging::Logger>("bench", nullptr), vlim::SupportedMessageTypes{},
      std::move(config), std::move(times));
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
  auto store = engine->global_store();
  if (!store) co_return;
  co_await store->set_login_cache_app_key_and_token_to_memory(kAppKey, kToken);
  vlim::NaviData navi;
  navi.server_addr_vec.push_back({"127.0.0.1:" + std::to_string(port), 2, 1});
  const auto text = navi.to_json_string();
  if (!text) co_return;
  if (!co_await store->set_login_cache_navi_data(*text, engine->env().current_timestamp())) {
    co_return;
  }
  co_await store->set_report_active_info_cache_timestamp(engine->env().clock().now_ms());
  auto [tx, rx] = vlim::make_one_shot<vlim::Result<std::string>>();
  co_await vlim::connect(
      engine, kToken, 0,
      [tx = std::move(tx)](vlim::Result<std::string> r) mutable { (void)tx.send(std::move(r)); });
  auto user = co_await rx.async_receive();
  *ok = user && *user && **user == kUser;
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
  Folder folder;
  vlim::test::VmspTestServer server;
  server.keep_frames(false);
  answer_pulls(server);
  const auto port = server.listen(vlim::test::VmspTestServer::Behavior::Tls);
  Runtime rt;
  auto engine = make_engine(folder.path);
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

std::vector<std::uint8_t> connect_frame() {
  vlim::VmspConnect connect("com.example.bench", kAppKey, kToken, "bench-device", "PC-||||", "5.1",
                            {}, 0, nullptr, 3);
  return vlim::vmsp_encode(0x14, connect.payload().value(), 0).value();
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
    stream->set_verify_mode(ssl::verify_peer);
    stream->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    auto [ce] = co_await stream->next_layer().async_connect(
        {asio::ip::address_v4::loopback(), port}, kTuple);
    stream->next_layer().set_option(tcp::no_delay(true));
    auto [he] = co_await stream->async_handshake(ssl::stream_base::client, kTuple);
    auto [we, wn] = co_await asio::async_write(*stream, asio::buffer(connect), kTuple);
    std::array<std::uint8_t, 64> ack{};
    auto [re, rn] = co_await stream->async_read_some(asio::buffer(ack), kTuple);
    auto [pe, pn] = co_await asio::async_write(*stream, asio::buffer(pulls), kTuple);
    if (ce || he || we || re || rn == 0 || pe) *ok = false;
  }
  if (stream) {
    boost::system::error_code ignored;
    stream->next_layer().close(ignored);
  }
}

void BM_BareTlsReconnect(benchmark::State& state) {
  vlim::test::VmspTestServer server;
  server.keep_frames(false);
  answer_pulls(server);
  const auto port = server.listen(vlim::test::VmspTestServer::Behavior::Tls);
  ssl::context tls(ssl::context::tls_client);
  const auto& ca = vlim::test::test_certificates().ca_pem;
  tls.add_certificate_authority(asio::buffer(ca.data(), ca.size()));
  const auto connect = connect_frame();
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
