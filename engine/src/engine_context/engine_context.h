#pragma once
// The state one engine shares with every task, request and handler. Holders
// keep it through a shared pointer (it is always made by std::make_shared);
// components that must not keep the engine alive (the user database, the link's
// agent) hold a weak one. Parts with heavy headers (the listener registry, the
// environment, the link) sit behind pointers so that this header stays cheap to
// include.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_context/message_context.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/vmsp/request/request_builder.h"

namespace vlim {

namespace logging {
class Logger;
}

class EngineEnv;
class StatusManager;
class ConnectContext;
class WallClock;
struct EngineConfig;
struct VmspQuery;
struct VmspPublish;

class EngineContext : public std::enable_shared_from_this<EngineContext> {
 public:
  // `logger` must not be null; `clock` null means the system clock. The first
  // form takes the default configuration and production times.
  EngineContext(std::shared_ptr<logging::Logger> logger, SupportedMessageTypes message_types,
                std::shared_ptr<const WallClock> clock = nullptr);
  EngineContext(std::shared_ptr<logging::Logger> logger, SupportedMessageTypes message_types,
                EngineConfig config, Timeouts timeouts,
                std::shared_ptr<const WallClock> clock = nullptr);
  ~EngineContext();

  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  [[nodiscard]] StatusManager& status_manager() const noexcept { return *status_manager_; }
  [[nodiscard]] EngineEnv& env() const noexcept { return *env_; }
  [[nodiscard]] const EngineConfig& engine_config() const noexcept { return *engine_config_; }
  [[nodiscard]] ConnectContext& connect_context() const noexcept { return *connect_context_; }

  // The entry of every server operation: hands the package to the live
  // link's connection manager, which answers its request exactly once (the
  // server's answer, a time-out, or an error). Without a live link, or when
  // the link refuses the package, the request is answered ConnectionClosed
  // before the call returns. Either way the host's protocol-send hook is
  // then told 2 (query) or 1 (publish). The link's read guard is released
  // before the package is queued, so a full command channel never holds up a
  // change of the link.
  boost::asio::awaitable<void> send_query(VmspQuery query);
  boost::asio::awaitable<void> send_publish(VmspPublish publish);

  // Small frames of the live link; nothing happens without one.
  boost::asio::awaitable<void> send_query_confirm(std::uint16_t message_id);
  boost::asio::awaitable<void> send_publish_ack(std::uint16_t message_id);
  boost::asio::awaitable<void> send_ping();

  MessageContext message_context;
  const std::shared_ptr<logging::Logger> logger;
  // Every duration the engine waits for.
  const Timeouts timeouts;
  RequestBuilder request_builder;

 private:
  std::unique_ptr<const EngineConfig> engine_config_;
  std::unique_ptr<StatusManager> status_manager_;
  std::unique_ptr<EngineEnv> env_;
  std::unique_ptr<ConnectContext> connect_context_;
};

}  // namespace vlim
