#pragma once
// The state one engine shares with every task, request and handler. Holders
// keep it through a shared pointer; components that must not keep the
// engine alive (the user database) hold a weak one. The listener registry
// sits behind a pointer so that this header stays cheap to include.

#include <memory>

#include "engine/src/engine_context/message_context.h"

namespace vlim {

namespace logging {
class Logger;
}

class StatusManager;

class EngineContext {
 public:
  // `logger` must not be null.
  EngineContext(std::shared_ptr<logging::Logger> logger, SupportedMessageTypes message_types);
  ~EngineContext();

  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  [[nodiscard]] StatusManager& status_manager() const noexcept { return *status_manager_; }

  MessageContext message_context;
  const std::shared_ptr<logging::Logger> logger;

 private:
  std::unique_ptr<StatusManager> status_manager_;
};

}  // namespace vlim
