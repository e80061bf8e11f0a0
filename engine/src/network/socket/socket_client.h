#pragma once
// The one connection of a connection attempt to a messaging server, plain TCP
// or TLS. `try_connect` opens it; the package loop turns the received bytes
// into packages through its PackageReceiver, and the command loop owns the
// client and writes every frame through `send`.
//
// TLS always verifies the server: the certificate chain against the system's
// roots plus the roots the host handed in (engine configuration), and the
// host name (or IP address) of the server address; TLS 1.2 or later; SNI for
// host names (never for IP literals); no ALPN, no client certificate.
//
// Threading: a connection's objects are not safe for concurrent use. Run
// `try_connect` on a strand; the package loop reads there too, and `send`
// and the client's destruction must happen on that strand.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/network/socket/socket_error.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/vmsp_package.h"

namespace vlim {

class EngineContext;
class PackageReader;
class SocketStream;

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
  // shakes hands) within `timeout`. On success the connection's packages
  // are read through the returned receiver. Records carry `trace_id`.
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

// The packages one connection receives, in arrival order, read from its
// socket by the coroutine that takes them: the package loop reads, cuts and
// decodes them itself, with no reader task and no hand-off between a read's
// completion and the package's handling. The end comes when the peer
// closed, a read failed, a frame could not be trusted, or the client was
// dropped; every later call gives the end again. One receive at a time, on
// the connection's strand.
class PackageReceiver {
 public:
  PackageReceiver(std::shared_ptr<EngineContext> engine, std::unique_ptr<VLSocketReader> socket);
  PackageReceiver(PackageReceiver&&) noexcept;
  PackageReceiver& operator=(PackageReceiver&&) noexcept;
  ~PackageReceiver();

  // The next package; nothing at the end.
  boost::asio::awaitable<std::optional<VmspPackage>> receive();

 private:
  std::shared_ptr<EngineContext> engine_;
  std::unique_ptr<VLSocketReader> socket_;  // null once the end has come
  std::unique_ptr<PackageReader> reader_;
  bool started_ = false;
  bool more_pending_ = false;  // the reader holds bytes of a further frame
};

struct VLSocketClient::Connected {
  VLSocketClient client;
  PackageReceiver packages;
};

}  // namespace vlim
