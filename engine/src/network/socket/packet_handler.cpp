// The packages of one connection, read by the package loop itself.
#include "common/dev_log.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/network/socket/socket_impl.h"
#include "engine/src/vmsp/package_reader.h"

namespace vlim {

// The reader is built for the engine's cloud type and given kMaxLinkPayload as its limit; step
// reports FrameTooLarge as an error, which ends the connection.
PackageReceiver::PackageReceiver(std::shared_ptr<EngineContext> engine,
                                 std::unique_ptr<VLSocketReader> socket)
    : engine_(std::move(engine)),
      socket_(std::move(socket)),
      reader_(std::make_unique<PackageReader>(engine_->engine_config().cloud_type,
                                              kMaxLinkPayload)) {}

PackageReceiver::PackageReceiver(PackageReceiver&&) noexcept = default;
PackageReceiver& PackageReceiver::operator=(PackageReceiver&&) noexcept = default;
PackageReceiver::~PackageReceiver() = default;

// Alternates between reading bytes and stepping the package reader until one package is complete.
// All progress is kept in members, so the next call goes on where this one returned.
boost::asio::awaitable<std::optional<VmspPackage>> PackageReceiver::receive() {
  // The socket is released at the end, so its absence marks the end for every later call. A
  // moved-from receiver also stops here, before engine_ is dereferenced.
  if (!socket_) co_return std::nullopt;
  const EngineContext& e = *engine_;
  if (!started_) {
    started_ = true;
    log_description(e, LogLevel::Debug, "P-connect_tcp_recv_start-S", "start loop_tcp_recv");
  }
  PackageReader& reader = *reader_;
  while (true) {
    // One read can bring several frames. If it brings three, the first call returns one package
    // and the next two calls are served from the reader's bytes; waiting on the socket first would
    // hold back packages that have already arrived.
    if (!more_pending_) {
      auto room = reader.prepare(PackageReader::kReadSize);
      const auto n = co_await socket_->read(room);
      // An error and an orderly close differ only in the developer log; both end the loop.
      if (!n || *n == 0) {
        if (!n) {
          common::dev_log::warn(kSocketLogTarget, "socket closed! {}", n.error());
        } else {
          common::dev_log::warn(kSocketLogTarget, "socket closed! length == 0");
        }
        log_description(e, LogLevel::Error, "P-connect_tcp_recv_error-S", "socket_recv error!");
        break;
      }
      reader.commit(*n);
    }
    auto step = reader.step();
    if (!step) {
      log_description(e, LogLevel::Error, "P-connect_reader_invalid-S",
                      step.error() == VmspError::FrameTooLarge ? "loop_tcp_recv frame too large!"
                                                               : "loop_tcp_recv checksum failed!");
      break;
    }
    // Saved before the status is looked at, since both the continue and the return below depend on
    // it at the next pass.
    more_pending_ = reader.more_pending();
    switch (step->status) {
      case ReadStatus::HeaderIncomplete:
        log_description(e, LogLevel::Debug, "P-connect_reader_roll_back-S",
                        "reader pkg failed! reader roll back!");
        continue;
      case ReadStatus::PayloadIncomplete:
      case ReadStatus::Rejected:
        log_description(e, LogLevel::Debug, "P-connect_reader_build_failed-S",
                        "build_package failed!");
        continue;
      // Leaves only the switch; the breaks above it, outside the switch, leave the loop.
      case ReadStatus::Package: break;
    }
    // The package's text has to be taken before the package is moved out below.
    log_fields(e, LogLevel::Debug, "P-connect_tcp_recv-S", "recv_pkg|read_pkg_len",
               {step->package->text(), static_cast<std::uint64_t>(step->payload_length)});
    co_return std::move(step->package);
  }
  // The end: the stream's reading side is let go, the reader's bytes too.
  socket_.reset();
  reader_.reset();
  log_description(e, LogLevel::Debug, "P-connect_tcp_recv_end-S", "break loop_tcp_recv");
  co_return std::nullopt;
}

}  // namespace vlim
