/*
 * Runs a connection attempt from its delay to a connected client and receiver, then writes frames
 * for that client. The client and its reader share one SocketStream, so closing it from the client
 * also ends the reading side. During the attempt, the caller's abort and the time-out both act
 * through the same ConnectAbort, and a separate flag tells them apart afterwards. Sends share the
 * stream's timer and write state, so a send has to finish before the next one starts.
 */
#include "engine/src/network/socket/socket_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/dev_log.h"
#include "common/stack_capture.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/network/socket/socket_impl.h"

namespace vlim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The connect step: a plain or a TLS stream to `addr`.
asio::awaitable<StreamResult> socket_swap(const EngineContext& engine, const std::string& addr,
                                          std::int64_t protocol, ConnectAbort& abort) {
  log_fields(engine, LogLevel::Info, "P-connect_build-S", "addr|proto", {addr, protocol});
  if (protocol == kTlsProtocol) co_return co_await connect_tls(engine, addr, abort);
  co_return co_await connect_tcp(engine, addr, protocol, abort);
}

}  // namespace

asio::awaitable<std::expected<std::size_t, std::string>> VLSocketReader::read(
    std::span<std::uint8_t> buffer) {
  auto [ec, n] = co_await stream_->read_some(buffer);
  // The peer's orderly close is a result, not an error: it becomes a length of 0, which
  // PackageReceiver takes as the end.
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return std::unexpected(ec.message());
  co_return n;
}

VLSocketClient::VLSocketClient(std::shared_ptr<SocketStream> stream) : stream_(std::move(stream)) {}
VLSocketClient::VLSocketClient(VLSocketClient&&) noexcept = default;

VLSocketClient& VLSocketClient::operator=(VLSocketClient&& other) noexcept {
  if (this != &other) {
    // The old connection is closed explicitly because its reader may still hold the stream, so
    // dropping this pointer alone would leave it open.
    if (stream_) stream_->close();
    stream_ = std::move(other.stream_);
    reader_taken_ = other.reader_taken_;
  }
  return *this;
}

VLSocketClient::~VLSocketClient() {
  // Null after a move, so a moved-from client does not close the connection its successor now
  // owns.
  if (stream_) stream_->close();
}

std::string VLSocketClient::get_addr() const {
  // A TLS client gives the text it was connected with. Plain TCP asks the socket, and brackets
  // keep an IPv6 address apart from the port, as in "[::1]:443".
  if (stream_->is_tls()) return stream_->addr;
  error_code ec;
  const auto peer = stream_->lowest().remote_endpoint(ec);
  if (ec) return stream_->addr;
  const auto ip = peer.address();
  // Appended piece by piece: g++ 12 misreads the concatenation in Release.
  std::string text;
  if (ip.is_v6()) text.push_back('[');
  text.append(ip.to_string());
  if (ip.is_v6()) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(peer.port()));
  return text;
}

std::unique_ptr<VLSocketReader> VLSocketClient::take_reader() {
  if (reader_taken_ || !stream_) return nullptr;
  reader_taken_ = true;
  return std::make_unique<VLSocketReader>(stream_);
}

asio::awaitable<std::expected<VLSocketClient::Connected, SocketError>> VLSocketClient::try_connect(
    std::shared_ptr<EngineContext> engine, std::string addr, Millis delay, Millis timeout,
    std::int64_t trace_id, std::int64_t protocol, std::shared_ptr<ConnectAbort> abort) {
  log_fields(*engine, LogLevel::Info, "P-connect_socket-T", "addr", {addr}, trace_id);
  if (!abort) abort = std::make_shared<ConnectAbort>();
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // The delay is not counted against the time-out, which starts only after it.
  if (delay.count() > 0) {
    timer.expires_after(delay);
    AbortScope scope(*abort, [&timer] { timer.cancel(); });
    (void)co_await timer.async_wait(kTuple);
  }
  if (abort->aborted()) co_return std::unexpected(SocketError::SocketConnectionFailed);

  // The time-out interrupts whichever step is in progress.
  auto timed_out = std::make_shared<bool>(false);
  timer.expires_after(timeout);
  // The handler shares ownership of both objects because it may still run after this coroutine has
  // finished.
  timer.async_wait([abort, timed_out](const error_code& ec) {
    if (ec || abort->aborted()) return;
    *timed_out = true;
    abort->interrupt();
  });
  auto stream = co_await socket_swap(*engine, addr, protocol, *abort);
  timer.cancel();
  // Asked before the time-out flag, so a caller's abort wins when both happened, and nothing more
  // is logged.
  if (abort->aborted()) co_return std::unexpected(SocketError::SocketConnectionFailed);
  // Asked before the stream's own result: an interrupted step reports just SocketConnectionFailed,
  // and this flag turns that into a time-out. A stream that was completed at the last moment is
  // dropped too.
  if (*timed_out) {
    if (common::dev_log::enabled()) {
      common::dev_log::error(kSocketLogTarget, "Error: {}, {}",
                             to_string(SocketError::SocketConnectionTimeout),
                             common::capture_stack());
    }
    log_fields(*engine, LogLevel::Error, "P-connect_socket-E", "code|addr|description",
               {to_string(SocketError::SocketConnectionTimeout), addr, "connect tcp failed"},
               trace_id);
    co_return std::unexpected(SocketError::SocketConnectionTimeout);
  }
  log_fields(*engine, LogLevel::Info, "P-connect_socket-R", "addr", {addr}, trace_id);
  if (!stream) co_return std::unexpected(stream.error());

  VLSocketClient client(std::move(*stream));
  // The reader is taken before the client is moved into the result; both then refer to the same
  // stream.
  auto reader = client.take_reader();
  co_return Connected{std::move(client), PackageReceiver(std::move(engine), std::move(reader))};
}

asio::awaitable<std::expected<void, SocketError>> VLSocketClient::send(
    const EngineContext& engine, std::span<const std::uint8_t> frame) {
  // Keeps the stream alive across the wait even if the client is destroyed meanwhile; nothing
  // below touches the client's members.
  const auto stream = stream_;
  // Kept apart because frame is narrowed below, while the record reports the full length.
  const std::uint64_t total = frame.size();
  const auto written = [&]() -> std::expected<void, SocketError> {
    log_fields(engine, LogLevel::Info, "P-connect_socket_send-T", "bytes", {total});
    return {};
  };
  const auto failed = [&](const error_code& ec) -> std::expected<void, SocketError> {
    log_fields(engine, LogLevel::Error, "P-connect_socket_send-E", "code", {ec.message()});
    return std::unexpected(SocketError::SocketClosed);
  };
  // Most frames fit the socket's buffer at once: no timer, no waiting.
  const auto [now_error, now_written] = stream->write_now(frame);
  if (!now_error && now_written == frame.size()) co_return written();
  if (now_error && now_error != asio::error::would_block) co_return failed(now_error);
  // If 600 of 1000 bytes were taken, the last 400 remain. After would_block nothing was taken and
  // the whole frame remains, as it does for TLS.
  frame = frame.subspan(now_error ? 0 : now_written);

  const std::uint64_t serial = ++stream->write_serial;
  stream->writing = true;
  stream->write_timed_out = false;
  stream->write_timer.expires_after(engine.timeouts.socket_write);
  stream->write_timer.async_wait(
      [weak = std::weak_ptr<SocketStream>(stream), serial](const error_code& ec) {
        auto s = weak.lock();
        // A cancelled timer's handler may already be queued. If it belongs to write 1 and runs
        // during write 2, the serials differ and it leaves the new write alone.
        if (ec || !s || !s->writing || s->write_serial != serial) return;
        // A peer that stopped reading: the connection is of no further use.
        s->write_timed_out = true;
        // Closing makes the pending write_all return, which resumes send.
        s->close();
      });
  const error_code ec = co_await stream->write_all(frame);
  stream->writing = false;
  stream->write_timer.cancel();
  // Checked before ec, because the close makes the write fail as well and the cause would be
  // reported as SocketClosed.
  if (stream->write_timed_out) co_return std::unexpected(SocketError::SocketSendTimeout);
  if (ec) co_return failed(ec);
  co_return written();
}

}  // namespace vlim
