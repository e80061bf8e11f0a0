/*
 * Prepares both sides of a connection benchmark so that they do comparable work.
 * make_connect_engine builds an engine that trusts the test authority, and cache_account then
 * gives it the listener's address, so the port from listen_tls has to be known first. The bare
 * side sends the bytes of connect_frame through bare_connect, over a stream made from
 * tls_client_context. Both sides use the same key, token, device id and package name, which have
 * to change together.
 */
#include "bench/support/connection_setup.h"

#include <array>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/package/connect.h"
#include "engine/src/vmsp/vmsp_codec.h"
#include "logger/src/log/logger.h"
#include "tests/support/test_cert.h"
#include "tests/support/vmsp_test_server.h"

namespace vlim::bench {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::shared_ptr<EngineContext> make_connect_engine(const std::filesystem::path& folder,
                                                   Timeouts times) {
  EngineBuilderParam param;
  param.app_key = kConnectAppKey;
  param.platform = Platform::Linux;
  param.device_id = "bench-device";
  param.package_name = "com.example.bench";
  param.sdk_version = "5.1";
  const std::string store = folder.string();
  EngineConfig config =
      EngineConfig::new_from_builder(std::move(param), "0.17.1", 0, store, store + "/file",
                                     {"127.0.0.1:1"}, "", "", false, false, false, "");
  config.trusted_roots_pem = test::test_certificates().ca_pem;
  return std::make_shared<EngineContext>(std::make_shared<logging::Logger>("bench", nullptr),
                                         SupportedMessageTypes{}, std::move(config),
                                         std::move(times));
}

asio::awaitable<bool> cache_account(std::shared_ptr<EngineContext> engine, std::uint16_t port,
                                    NaviCache where) {
  auto store = engine->global_store();
  if (!store) co_return false;
  co_await store->set_login_cache_app_key_and_token_to_memory(kConnectAppKey, kConnectToken);
  NaviData navi;
  navi.server_addr_vec.push_back({"127.0.0.1:" + std::to_string(port), 2, 1});
  const auto now = engine->env().current_timestamp();
  // Memory hands the data to the environment and puts only its timestamp in the store; Disk writes
  // the data as JSON together with the timestamp.
  if (where == NaviCache::Memory) {
    co_await engine->env().set_navi_data(engine->status_manager(), navi);
    if (!co_await store->set_login_cache_navi_timestamp(now)) co_return false;
  } else {
    // Data that can't be turned into JSON ends the call here, before the store is given any of it.
    const auto text = navi.to_json_string();
    if (!text) co_return false;
    if (!co_await store->set_login_cache_navi_data(*text, now)) co_return false;
  }
  co_await store->set_report_active_info_cache_timestamp(engine->env().clock().now_ms());
  co_return true;
}

std::uint16_t listen_tls(test::VmspTestServer& server) {
  server.keep_frames(false);
  return server.listen(test::VmspTestServer::Behavior::Tls);
}

ssl::context tls_client_context() {
  // Holds just the test authority and no system roots; peer verification is switched on per stream
  // in bare_connect.
  ssl::context tls(ssl::context::tls_client);
  const auto& ca = test::test_certificates().ca_pem;
  tls.add_certificate_authority(asio::buffer(ca.data(), ca.size()));
  return tls;
}

std::vector<std::uint8_t> connect_frame() {
  VmspConnect connect("com.example.bench", kConnectAppKey, kConnectToken, "bench-device", "PC-||||",
                      "5.1", {}, 0, nullptr, 3);
  return vmsp_encode(0x14, connect.payload().value(), 0).value();
}

// The coroutine holds references, so stream and connect have to outlive it.
asio::awaitable<bool> bare_connect(ssl::stream<tcp::socket>& stream, std::uint16_t port,
                                   const std::vector<std::uint8_t>& connect) {
  // Errors come back as values in place of exceptions, so the outcomes of all four steps are
  // judged together at the end.
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  // Both are set before the handshake, which is when the chain and the name are checked.
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  auto [ce] =
      co_await stream.next_layer().async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
  stream.next_layer().set_option(tcp::no_delay(true));
  auto [he] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  auto [we, wn] = co_await asio::async_write(stream, asio::buffer(connect), kTuple);
  // A single read is enough: one byte or more counts as the answer, and its content is not looked
  // at.
  std::array<std::uint8_t, 64> ack{};
  auto [re, rn] = co_await stream.async_read_some(asio::buffer(ack), kTuple);
  co_return !(ce || he || we || re || rn == 0);
}

}  // namespace vlim::bench
