/*
 * Builds the shared engine state, wraps it in a handle and reads the server-time delta through it.
 * Creation has a fixed order: state, hooks, init record, then the handle, which takes over the
 * pointer.
 */
#include "engine/src/engine_async/engine_async.h"

#include <utility>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/connection/engine_hooks.h"
#include "logger/src/log/logger.h"

namespace vlim {

Result<EngineAsync> EngineAsync::try_new(EngineConfig config, Timeouts timeouts,
                                         std::shared_ptr<const WallClock> clock) {
  auto engine = EngineContext::try_new(std::move(config), timeouts, std::move(clock));
  if (!engine) return std::unexpected(engine.error());
  install_engine_hooks(**engine);
  log_fields(**engine, LogLevel::Info, "P-init-O", "session_id",
             {(*engine)->logger->get_session_id()});
  // The move comes last because the record above still reads the logger through this pointer.
  return EngineAsync(std::move(*engine));
}

EngineAsync::EngineAsync(std::shared_ptr<EngineContext> engine) noexcept
    : engine_(std::move(engine)) {}

std::int64_t EngineAsync::get_delta_time() const {
  // Read once, so the logged and the returned value are the same.
  const std::int64_t delta = engine_->env().delta_time();
  log_fields(*engine_, LogLevel::Info, "P-get_delta_timestamp-O", "timestamp", {delta});
  return delta;
}

}  // namespace vlim
