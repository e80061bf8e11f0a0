#pragma once
// The state one engine shares with every task, request and handler. Holders
// keep it through a shared pointer; components that must not keep the
// engine alive (the user database) hold a weak one. The listener registry
// and the environment sit behind pointers so that this header stays cheap to
// include.

#include <memory>

#include "engine/src/engine_context/message_context.h"

namespace vlim {

namespace logging {
class Logger;
}

class EngineEnv;
class StatusManager;
class WallClock;

class EngineContext {
 public:
  // `logger` must not be null; `clock` null means the system clock.
  EngineContext(std::shared_ptr<logging::Logger> logger, SupportedMessageTypes message_types,
                std::shared_ptr<const WallClock> clock = nullptr);
  ~EngineContext();

  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  [[nodiscard]] StatusManager& status_manager() const noexcept { return *status_manager_; }
  [[nodiscard]] EngineEnv& env() const noexcept { return *env_; }

  MessageContext message_context;
  const std::shared_ptr<logging::Logger> logger;

 private:
  std::unique_ptr<StatusManager> status_manager_;
  std::unique_ptr<EngineEnv> env_;
};

}  // namespace vlim
