// The coroutines of the status: its change proper, the ordered reports to
// the host, and the host listeners the link calls.
#include <boost/asio/this_coro.hpp>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_context/engine_status.h"
#include "engine/src/engine_context/status_reports.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

// Queues a report; the queue tells the host's listener in order.
void report_status(const std::shared_ptr<ConnectionStatusReports>& reports,
                   std::shared_ptr<ConnectionStatusListenerSlot> slot, ConnectionStatus status,
                   const asio::any_io_executor& ex) {
  reports->post(ex, [slot = std::move(slot), status] { (void)slot->call(status); });
}

}  // namespace

boost::asio::awaitable<Result<void>> change_connection_status(EngineContext& engine,
                                                              ConnectionStatus requested,
                                                              bool keep_disconnected) {
  const auto ex = co_await asio::this_coro::executor;
  std::optional<EngineError> refused;
  {
    auto status = co_await connection_status_mutex(engine).lock();
    const ConnectionStatus old = *status;
    log_fields(engine, LogLevel::Debug, "P-connect_status-S", "from_status|to_status",
               {old.name(), requested.name()});
    auto held = keep_disconnected && old.kind() == ConnectionStatus::Kind::Disconnected
                    ? std::expected<ConnectionStatus, EngineError>(
                          std::unexpected(EngineError::ConnectionClosed))
                    : status->trans(requested);
    if (!held) {
      refused = held.error();
    } else {
      log_fields(engine, LogLevel::Debug, "P-connect_status_trans-S", "trans_status",
                 {requested.name()});
      // Reported while the status lock is held, so reports keep the order
      // of the changes.
      if (*held != old) {
        report_status(engine.status_reports(), connection_status_listener_slot(engine), *held, ex);
      }
    }
  }
  if (refused) {
    log_fields(engine, LogLevel::Error, "P-connect_status_error-S", "code", {refused->name()});
    co_return std::unexpected(*refused);
  }
  co_return Result<void>{};
}

boost::asio::awaitable<void> notify_database_status(EngineContext& engine, DatabaseStatus status) {
  (void)co_await database_status_slot(engine).notify(status);
}

boost::asio::awaitable<void> notify_cmp_send(EngineContext& engine, std::int32_t kind) {
  (void)co_await cmp_send_slot(engine).notify(kind);
}

}  // namespace vlim
