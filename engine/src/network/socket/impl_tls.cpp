// TLS: a verified handshake over the TCP connection, and the TLS stream.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/forever.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/network/socket/socket_impl.h"

namespace vlim {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

class TlsStream final : public SocketStream {
 public:
  TlsStream(std::string addr, std::shared_ptr<ssl::context> context, tcp::socket socket)
      : SocketStream(std::move(addr), socket.get_executor()),
        context_(std::move(context)),
        stream_(std::move(socket), *context_) {}

  ssl::stream<tcp::socket>& stream() noexcept { return stream_; }

  // Records go out through the TLS engine's asynchronous path only.
  std::pair<error_code, std::size_t> write_now(std::span<const std::uint8_t>) override {
    return {asio::error::would_block, 0};
  }

  asio::awaitable<std::pair<error_code, std::size_t>> read_some(
      std::span<std::uint8_t> buffer) override {
    auto [ec, n] =
        co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    co_return std::pair{ec, n};
  }

  asio::awaitable<error_code> write_all(std::span<const std::uint8_t> bytes) override {
    auto [ec, n] =
        co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), kTuple);
    co_return ec;
  }

  tcp::socket& lowest() noexcept override { return stream_.next_layer(); }
  [[nodiscard]] bool is_tls() const noexcept override { return true; }

 private:
  std::shared_ptr<ssl::context> context_;  // outlives the stream
  ssl::stream<tcp::socket> stream_;
};

// A fresh client configuration: TLS 1.2 or later, the peer verified against
// the system's roots and the host's extra roots.
std::expected<std::unique_ptr<ssl::context>, error_code> client_context(
    const std::string& extra_roots_pem) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
    return std::unexpected(error_code(asio::error::invalid_argument));
  }
  error_code ec;
  context->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) context->set_default_verify_paths(ec);
  if (!ec && !extra_roots_pem.empty()) {
    context->add_certificate_authority(asio::buffer(extra_roots_pem), ec);
  }
  if (ec) return std::unexpected(ec);
  return context;
}

// Building a verifying context loads the system's root bundle, which costs
// several times the handshake itself; once configured a context is only read
// (each connection makes its own TLS session from it), so connections share
// it. One entry: an engine has one set of extra roots, and another set
// replaces the kept context.
std::expected<std::shared_ptr<ssl::context>, error_code> shared_client_context(
    const std::string& extra_roots_pem) {
  static std::mutex mutex;
  static std::string& kept_pem = common::forever<std::string>();
  static std::shared_ptr<ssl::context>& kept = common::forever<std::shared_ptr<ssl::context>>();
  {
    std::lock_guard lock(mutex);
    if (kept && kept_pem == extra_roots_pem) return kept;
  }
  auto made = client_context(extra_roots_pem);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<ssl::context> context = std::move(*made);
  std::lock_guard lock(mutex);
  kept_pem = extra_roots_pem;
  kept = context;
  return context;
}

// What the handshake checks the certificate against, and the name it sends.
bool expect_peer(SSL* ssl, const SocketAddress& address) {
  std::string host = address.host;
  if (address.ip_literal) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// The handshake's error, with the reason a refused certificate was refused
// (unknown authority, expired, issued for another name ...), which the
// error alone does not tell.
std::string handshake_failure(const error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(verified);
  }
  return text;
}

}  // namespace

asio::awaitable<StreamResult> connect_tls(const EngineContext& engine, const std::string& addr,
                                          ConnectAbort& abort) {
  // The server name comes from the host part alone; an address that has one
  // but cannot be connected to (no port, a scheme in front) fails at the
  // connect like any other.
  const auto address = parse_socket_address(addr);
  const SocketAddress named = address ? *address : host_part(addr);
  if (named.host.empty()) {
    log_fields(engine, LogLevel::Error, "P-connect_tls_host_error-S", "addr", {addr});
    co_return std::unexpected(SocketError::SocketConnectionFailed);
  }
  if (!is_valid_server_name(named)) {
    log_fields(engine, LogLevel::Error, "P-connect_tls_servername_error-S", "code|addr|host",
               {"invalid server name", addr, named.host});
    co_return std::unexpected(SocketError::SocketConnectionFailed);
  }
  const auto failed = [&](const std::string& text, bool refused) {
    if (!abort.interrupted()) {
      log_fields(engine, LogLevel::Error, "P-connect_tls_failed-S", "code", {text});
    }
    return std::unexpected(refused ? SocketError::ConnectionRefused
                                   : SocketError::SocketConnectionFailed);
  };
  const auto failed_with = [&](const error_code& ec) {
    return failed(ec.message(), ec == asio::error::connection_refused);
  };
  if (!address) co_return failed("invalid socket address", false);
  auto context = shared_client_context(engine.engine_config().trusted_roots_pem);
  if (!context) co_return failed_with(context.error());
  auto socket = co_await open_tcp(*address, abort);
  if (!socket) co_return failed_with(socket.error());
  auto stream = std::make_shared<TlsStream>(addr, std::move(*context), std::move(*socket));
  if (!expect_peer(stream->stream().native_handle(), *address)) {
    co_return failed_with(error_code(asio::error::invalid_argument));
  }
  if (abort.interrupted()) co_return failed_with(error_code(asio::error::operation_aborted));
  {
    AbortScope scope(abort, [&stream] { stream->close(); });
    auto [ec] = co_await stream->stream().async_handshake(ssl::stream_base::client, kTuple);
    if (ec) {
      co_return failed(handshake_failure(ec, stream->stream().native_handle()),
                       ec == asio::error::connection_refused);
    }
  }
  if (abort.interrupted()) co_return failed_with(error_code(asio::error::operation_aborted));
  co_return stream;
}

}  // namespace vlim
