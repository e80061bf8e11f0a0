// Plain TCP: the connection under both kinds of stream, and the plain stream.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/src/engine_context/engine_log.h"
#include "engine/src/network/socket/socket_impl.h"

namespace vlim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The unencrypted stream. It offers a synchronous write_now for the common case that the kernel
// takes a frame at once, and write_all for whatever is left over.
class TcpStream final : public SocketStream {
 public:
  TcpStream(std::string addr, tcp::socket socket)
      : SocketStream(std::move(addr), socket.get_executor()), socket_(std::move(socket)) {
    // Lets write_now return instead of blocking; asynchronous operations
    // are not affected.
    error_code ignored;
    // A failure here is not fatal: write_now looks at the mode itself and leaves the writing to
    // write_all.
    socket_.non_blocking(true, ignored);
  }

  std::pair<error_code, std::size_t> write_now(std::span<const std::uint8_t> bytes) override {
    // On a blocking socket write_some could stall the whole strand, so the caller is sent to the
    // asynchronous path instead.
    if (!socket_.non_blocking()) return {asio::error::would_block, 0};
    error_code ec;
    // May take only part of the bytes; the count tells the caller where the rest begins.
    const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    return {ec, n};
  }

  asio::awaitable<std::pair<error_code, std::size_t>> read_some(
      std::span<std::uint8_t> buffer) override {
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    co_return std::pair{ec, n};
  }

  // async_write repeats until every byte is out or an error occurs. The count is dropped because a
  // partly written frame is as useless to the peer as a missing one.
  asio::awaitable<error_code> write_all(std::span<const std::uint8_t> bytes) override {
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTuple);
    co_return ec;
  }

  tcp::socket& lowest() noexcept override { return socket_; }
  [[nodiscard]] bool is_tls() const noexcept override { return false; }

 private:
  tcp::socket socket_;
};

}  // namespace

// Resolves, then connects, with the interrupt flag checked around both steps. The checks are
// needed because on_abort only stores a hook: an interrupt that came before the hook was set, or
// after the operation had already completed, would otherwise go unnoticed.
asio::awaitable<std::expected<tcp::socket, error_code>> open_tcp(const SocketAddress& address,
                                                                 ConnectAbort& abort) {
  const auto ex = co_await asio::this_coro::executor;
  if (abort.interrupted()) co_return std::unexpected(error_code(asio::error::operation_aborted));
  tcp::resolver resolver(ex);
  tcp::resolver::results_type endpoints;
  {
    AbortScope scope(abort, [&resolver] { resolver.cancel(); });
    // The port is passed as digits, and numeric_service keeps the resolver from looking it up as a
    // service name.
    auto [ec, found] = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                       tcp::resolver::numeric_service, kTuple);
    if (ec) co_return std::unexpected(ec);
    endpoints = std::move(found);
  }
  if (abort.interrupted()) co_return std::unexpected(error_code(asio::error::operation_aborted));
  tcp::socket socket(ex);
  {
    // Closes rather than cancels: async_connect walks the list of endpoints and gives up when it
    // finds the socket closed, whereas a mere cancel could let it go on to the next endpoint.
    AbortScope scope(abort, [&socket] {
      error_code ignored;
      socket.close(ignored);
    });
    auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
    if (ec) co_return std::unexpected(ec);
  }
  if (abort.interrupted()) co_return std::unexpected(error_code(asio::error::operation_aborted));
  // Frames are written whole; waiting to coalesce them only adds latency.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

asio::awaitable<StreamResult> connect_tcp(const EngineContext& engine, const std::string& addr,
                                          std::int64_t protocol, ConnectAbort& abort) {
  const auto address = parse_socket_address(addr);
  if (!address) {
    log_fields(engine, LogLevel::Error, "P-connect_tcp_failed-S", "code|addr|proto",
               {"invalid socket address", addr, protocol});
    co_return std::unexpected(SocketError::SocketConnectionFailed);
  }
  auto socket = co_await open_tcp(*address, abort);
  if (!socket) {
    // Stays silent after an interrupt: an aborted attempt logs nothing more, and a time-out is
    // recorded by try_connect.
    if (abort.interrupted()) co_return std::unexpected(SocketError::SocketConnectionFailed);
    log_fields(engine, LogLevel::Error, "P-connect_tcp_failed-S", "code|addr|proto",
               {socket.error().message(), addr, protocol});
    // async_connect reports the error of the last endpoint tried. If the first address refuses and
    // the second is unreachable, the result is SocketConnectionFailed, not ConnectionRefused.
    co_return std::unexpected(socket.error() == asio::error::connection_refused
                                  ? SocketError::ConnectionRefused
                                  : SocketError::SocketConnectionFailed);
  }
  co_return std::make_shared<TcpStream>(addr, std::move(*socket));
}

}  // namespace vlim
