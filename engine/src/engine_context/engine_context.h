#pragma once
// The state one engine shares with every task, request and handler. Holders
// keep it through a shared pointer; components that must not keep the
// engine alive (the user database) hold a weak one. Components sit behind
// pointers so that this header stays cheap to include.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/timeouts.h"

namespace vlim {

namespace logging {
class Logger;
}

class BlockingPool;
class ConnectContext;
class DbAgent;
class DestructContext;
class EngineEnv;
class GlobalStore;
class ResendStore;
class StatusManager;
class TypingMessageManager;
class UserStore;
class WallClock;
struct MessageBox;

class EngineContext : public std::enable_shared_from_this<EngineContext> {
 public:
  // Builds every part from `config`, in this order: the log database (shared
  // per app key in the process), the listener registry, the database agent,
  // "global.kv" in the store path (KvStoreOpenFailed), the user store, the
  // connect and message contexts, the resend store, the logger with the
  // session stamp, the blocking pool and the environment. A failure leaves
  // no thread or open file of its own behind.
  [[nodiscard]] static Result<std::shared_ptr<EngineContext>> try_new(
      EngineConfig config, Timeouts timeouts = {},
      std::shared_ptr<const WallClock> clock = nullptr);

  // From parts made elsewhere (tests); `message_types` defaults to the
  // built-in registry, `clock` null means the system clock.
  EngineContext(EngineConfig config, std::shared_ptr<logging::Logger> logger,
                std::shared_ptr<BlockingPool> blocking, std::unique_ptr<GlobalStore> global_store,
                SupportedMessageTypes message_types, Timeouts timeouts = {},
                std::shared_ptr<const WallClock> clock = nullptr);
  ~EngineContext();

  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  // Process id, UTC milliseconds and a number from 0 to 9999, joined by "_".
  [[nodiscard]] static std::string make_session_stamp();

  [[nodiscard]] StatusManager& status_manager() const noexcept { return *status_manager_; }
  [[nodiscard]] const std::shared_ptr<TypingMessageManager>& typing_manager() const noexcept {
    return typing_manager_;
  }
  [[nodiscard]] DbAgent& db_agent() const noexcept { return *db_agent_; }
  [[nodiscard]] GlobalStore& global_store() const noexcept { return *global_store_; }
  [[nodiscard]] DestructContext& destruct_context() const noexcept { return *destruct_context_; }
  [[nodiscard]] UserStore& user_store() const noexcept { return *user_store_; }
  [[nodiscard]] ConnectContext& connect_context() const noexcept { return *connect_context_; }
  [[nodiscard]] ResendStore& resend_store() const noexcept { return *resend_store_; }
  [[nodiscard]] EngineEnv& env() const noexcept { return *env_; }
  // Where statements and file work run, never on the runtime's threads.
  [[nodiscard]] BlockingPool& blocking() const noexcept { return *blocking_; }

  // The engine's runtime, once it runs: tasks that start outside it (from
  // the blocking pool) are spawned there.
  void set_runtime(asio::any_io_executor runtime);
  [[nodiscard]] std::optional<asio::any_io_executor> runtime() const;

  // Manufacturer, model and OS version of the device, joined by "|".
  [[nodiscard]] std::string get_device_info_for_log() const;
  // "<platform>-<manufacturer>|<model>|<OS version>|<network>||"; the
  // platform is "PC" on Windows, macOS and Linux.
  asio::awaitable<std::string> get_device_info() const;
  // Whether a message of a pull answer may be stored: its kind is stored
  // (Save or Count) and, for a public-service conversation, the accounts
  // have been synchronised and its account is stored.
  asio::awaitable<bool> check_msg_storable(const MessageBox& message) const;

  const EngineConfig engine_config;
  // Tests shorten them before the engine runs.
  Timeouts timeouts;
  MessageContext message_context;
  const std::shared_ptr<logging::Logger> logger;

  // The pull state shared by the push handlers, the pulls and the connect
  // loop; single words, the last writer wins.
  std::atomic<bool> is_pulling_message{false};
  std::atomic<std::int64_t> max_ntf_time{0};
  std::atomic<bool> is_offline_pull_finished{false};
  std::atomic<std::int64_t> rtc_max_time{0};

 private:
  std::unique_ptr<StatusManager> status_manager_;
  std::shared_ptr<TypingMessageManager> typing_manager_;
  std::unique_ptr<DbAgent> db_agent_;
  std::unique_ptr<GlobalStore> global_store_;
  std::unique_ptr<UserStore> user_store_;
  std::unique_ptr<ConnectContext> connect_context_;
  std::unique_ptr<DestructContext> destruct_context_;
  std::unique_ptr<ResendStore> resend_store_;
  std::shared_ptr<BlockingPool> blocking_;
  std::unique_ptr<EngineEnv> env_;
  mutable std::mutex runtime_mutex_;
  std::optional<asio::any_io_executor> runtime_;
};

}  // namespace vlim
