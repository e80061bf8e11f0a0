#pragma once
// Internals of the protocol socket, shared by its own .cpp files only: the
// connected stream (plain or TLS) behind one interface, so that the reader
// loop and the client instantiate no stream templates, and the connect steps.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "engine/src/network/socket/socket_client.h"
#include "engine/src/network/socket/socket_def.h"

namespace vlim {

// Developer-log target of the protocol socket.
inline constexpr std::string_view kSocketLogTarget = "vlim::network::socket";

// Socket operations complete as (error, value) tuples: a failed read or
// connect is an outcome the caller handles, not an exception.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// One connected stream. Its objects live on the strand of the connection.
class SocketStream {
 public:
  SocketStream(std::string addr, const boost::asio::any_io_executor& ex)
      : addr(std::move(addr)), write_timer(ex) {}
  virtual ~SocketStream() = default;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // One read; eof once the peer closed the stream.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      std::span<std::uint8_t> buffer) = 0;
  // Writes what the connection takes at once, without waiting: the bytes
  // written, or an error (would_block when nothing could be written now).
  virtual std::pair<boost::system::error_code, std::size_t> write_now(
      std::span<const std::uint8_t> bytes) = 0;
  // Writes every byte.
  virtual boost::asio::awaitable<boost::system::error_code> write_all(
      std::span<const std::uint8_t> bytes) = 0;
  virtual boost::asio::ip::tcp::socket& lowest() noexcept = 0;
  [[nodiscard]] virtual bool is_tls() const noexcept = 0;

  // Ends every operation in progress; later ones fail.
  void close() noexcept {
    boost::system::error_code ignored;
    lowest().close(ignored);
  }

  const std::string addr;  // the address text it was connected with
  // The write in progress and its time-out.
  boost::asio::steady_timer write_timer;
  std::uint64_t write_serial = 0;
  bool writing = false;
  bool write_timed_out = false;
};

// The TCP connection under both kinds of stream: resolves the host and tries
// its addresses in turn; the error of the last try on failure. Stops (with
// operation_aborted) when `abort` is interrupted.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, boost::system::error_code>>
open_tcp(const SocketAddress& address, ConnectAbort& abort);

// The connect steps of one attempt, with their records; nothing is logged
// once `abort` was interrupted.
using StreamResult = std::expected<std::shared_ptr<SocketStream>, SocketError>;
boost::asio::awaitable<StreamResult> connect_tcp(const EngineContext& engine,
                                                 const std::string& addr, std::int64_t protocol,
                                                 ConnectAbort& abort);
boost::asio::awaitable<StreamResult> connect_tls(const EngineContext& engine,
                                                 const std::string& addr, ConnectAbort& abort);

// Runs `stop` when the attempt is interrupted while this scope lasts.
class AbortScope {
 public:
  AbortScope(ConnectAbort& abort, UniqueFunction<void()> stop) : abort_(abort) {
    abort_.on_abort(std::move(stop));
  }
  ~AbortScope() { abort_.on_abort(nullptr); }
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;

 private:
  ConnectAbort& abort_;
};

}  // namespace vlim
