#include "engine/src/engine_context/engine_context.h"

#include "engine/src/engine_env/engine_env.h"
#include "engine/src/status/status_manager.h"
#include "logger/src/log/logger.h"

namespace vlim {

EngineContext::EngineContext(std::shared_ptr<logging::Logger> logger,
                             SupportedMessageTypes message_types,
                             std::shared_ptr<const WallClock> clock)
    : message_context(std::move(message_types)),
      logger(std::move(logger)),
      status_manager_(std::make_unique<StatusManager>()),
      env_(std::make_unique<EngineEnv>(clock ? std::move(clock) : system_wall_clock())) {}

EngineContext::~EngineContext() = default;

}  // namespace vlim
