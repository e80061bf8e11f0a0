#include "engine/src/vmsp/request/connection/disconnect.h"

#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"

namespace vlim {

boost::asio::awaitable<void> DisconnectRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>>) {
  // Without an engine there is no token or status left to change; the
  // disconnect still completes.
  if (engine) {
    // Held until the status has changed: a connect that begins meanwhile
    // waits, and starts from the Disconnected status this sets.
    auto held = co_await engine->connect_context().hold_connect_generation(connect_generation_);
    if (held) {
      co_await engine->connect_context().clear_cache_token();
      // A refused change (already Disconnected) is logged there; the
      // disconnect still completes.
      (void)co_await engine->set_connection_status(
          ConnectionStatus::disconnected(DisconnectError::UserLogout));
    } else {
      log_fields(*engine, LogLevel::Info, "P-disconnect_late_answer-S", "description|code",
                 {"a newer connect began: token and status kept", status.name()}, trace_id_);
    }
    held.reset();
    // The logged-out session's link is over either way; a newer connect's
    // own link stays.
    co_await engine->connect_context().release_connection_context_of(link_);
    log_fields(*engine, LogLevel::Info, "P-disconnect-R", "result", {""}, trace_id_);
  }
  if (completion_) completion_();
}

}  // namespace vlim
