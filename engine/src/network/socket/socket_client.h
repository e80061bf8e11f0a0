#pragma once
// The one connection of a connection attempt to a messaging server, plain TCP
// or TLS. `try_connect` opens it and starts its reader task, which turns the
// received bytes into packages for the package loop; the command loop owns
// the client and writes every frame through `send`.
//
// TLS always verifies the server: the certificate chain against the system's
// roots plus the roots the host handed in (engine configuration), and the
// host name (or IP address) of the server address; TLS 1.2 or later; SNI for
// host names (never for IP literals); no ALPN, no client certificate.
//
// Threading: a connection's objects are not safe for concurrent use. Run
// `try_connect` on a strand; the client's reader runs there too, and `send`
// and the client's destruction must happen on that strand.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/network/socket/socket_error.h"
#include "engine/src/platform/chan.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/vmsp_package.h"

namespace vlim {

class EngineContext;
class SocketStream;

// The packages one connection receives, in arrival order. The channel ends
// when the connection's reader ends (the peer closed, a read failed, a frame
// could not be trusted, or the client was dropped).
using PackageReceiver = ChanReceiver<VmspPackage>;

// Stops a connection attempt wherever it is (waiting for its start,
// resolving, connecting or in the TLS handshake); the attempt then ends with
// SocketConnectionFailed and logs nothing more. Used on the attempt's strand.
class ConnectAbort {
 public:
  // Stops the attempt for good.
  void abort() {
    aborted_ = true;
    interrupt();
  }
  [[nodiscard]] bool aborted() const noexcept { return aborted_; }

  // Stops the step in progress; the attempt's own time-out uses it.
  void interrupt() {
    interrupted_ = true;
    if (stop_) {
      auto stop = std::move(stop_);
      stop();
    }
  }
  [[nodiscard]] bool interrupted() const noexcept { return interrupted_; }

  // What stops the step in progress; set by the attempt, which checks
  // `interrupted` before each step.
  void on_abort(UniqueFunction<void()> stop) { stop_ = std::move(stop); }

 private:
  bool aborted_ = false;
  bool interrupted_ = false;
  UniqueFunction<void()> stop_;
};

// The reading side of a connection.
class VLSocketReader {
 public:
  explicit VLSocketReader(std::shared_ptr<SocketStream> stream) : stream_(std::move(stream)) {}
  // One read into `buffer`: the number of bytes (0 once the peer closed the
  // stream) or the I/O error's text.
  boost::asio::awaitable<std::expected<std::size_t, std::string>> read(
      std::span<std::uint8_t> buffer);

 private:
  std::shared_ptr<SocketStream> stream_;
};

class VLSocketClient {
 public:
  struct Connected;

  explicit VLSocketClient(std::shared_ptr<SocketStream> stream);
  VLSocketClient(VLSocketClient&&) noexcept;
  VLSocketClient& operator=(VLSocketClient&&) noexcept;
  // Closes the connection; its reader then ends.
  ~VLSocketClient();

  // One connection attempt to `addr` ("host:port") with `protocol` (TLS for
  // kTlsProtocol, else plain TCP): waits `delay`, then connects (and
  // shakes hands) within `timeout`. On success the reader task runs and
  // feeds the returned channel. Records carry `trace_id`.
  static boost::asio::awaitable<std::expected<Connected, SocketError>> try_connect(
      std::shared_ptr<EngineContext> engine, std::string addr, Millis delay, Millis timeout,
      std::int64_t trace_id, std::int64_t protocol, std::shared_ptr<ConnectAbort> abort = {});

  // Writes the whole frame within the engine's write time-out:
  // SocketSendTimeout when it runs out (the connection is then closed),
  // SocketClosed when the write fails. `frame` must stay valid until done.
  boost::asio::awaitable<std::expected<void, SocketError>> send(
      const EngineContext& engine, std::span<const std::uint8_t> frame);

  // The peer's address ("ip:port", "[ip]:port"), or the address text the
  // client was connected with when the peer's is not known.
  [[nodiscard]] std::string get_addr() const;

  // The reading side; a second call gives nothing.
  [[nodiscard]] std::unique_ptr<VLSocketReader> take_reader();

 private:
  std::shared_ptr<SocketStream> stream_;
  bool reader_taken_ = false;
};

struct VLSocketClient::Connected {
  VLSocketClient client;
  PackageReceiver packages;
};

// The reader task of one connection: reads, cuts frames, and sends the
// packages into `packages` until the stream ends, a frame cannot be trusted,
// or the package loop is gone.
boost::asio::awaitable<void> loop_tcp_recv(std::shared_ptr<EngineContext> engine,
                                           std::unique_ptr<VLSocketReader> reader,
                                           ChanSender<VmspPackage> packages);

}  // namespace vlim
