// The reader task of one connection.
#include "common/dev_log.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/network/socket/socket_impl.h"
#include "engine/src/vmsp/package_reader.h"

namespace vlim {

boost::asio::awaitable<void> loop_tcp_recv(std::shared_ptr<EngineContext> engine,
                                           std::unique_ptr<VLSocketReader> socket,
                                           ChanSender<VmspPackage> packages) {
  const EngineContext& e = *engine;
  log_description(e, LogLevel::Debug, "P-connect_tcp_recv_start-S", "start loop_tcp_recv");
  PackageReader reader(e.engine_config().cloud_type, kMaxLinkPayload);
  bool more_pending = false;
  while (true) {
    if (!more_pending) {
      auto room = reader.prepare(PackageReader::kReadSize);
      const auto n = co_await socket->read(room);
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
    more_pending = reader.more_pending();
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
      case ReadStatus::Package: break;
    }
    log_fields(e, LogLevel::Debug, "P-connect_tcp_recv-S", "recv_pkg|read_pkg_len",
               {step->package->text(), static_cast<std::uint64_t>(step->payload_length)});
    auto sent = co_await packages.send(std::move(*step->package));
    if (!sent) {
      log_description(e, LogLevel::Warn, "P-connect_socket_tx_failed-S",
                      "socket_tx send failed err");
      break;
    }
  }
  log_description(e, LogLevel::Debug, "P-connect_tcp_recv_end-S", "break loop_tcp_recv");
}

}  // namespace vlim
