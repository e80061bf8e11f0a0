#pragma once
// The state one engine shares with every task, request and handler. Holders
// keep it through a shared pointer (it is always made by std::make_shared);
// components that must not keep the engine alive (the user database, the link's
// agent) hold a weak one. Parts with heavy headers (the listener registry, the
// environment, the link) sit behind pointers so that this header stays cheap to
// include.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_context/message_context.h"
#include "engine/src/engine_def/connection_status.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/status/app_state.h"
#include "engine/src/vmsp/request/request_builder.h"

namespace vlim {

namespace logging {
class Logger;
}

class EngineEnv;
class StatusManager;
class ConnectContext;
class UserStore;
class ResendStore;
class GlobalStore;
class DbAgent;
class Request;
class WallClock;
struct ChatroomRejoinSlot;
struct ConnectionStatusReports;
struct EngineConfig;
struct VmspQuery;
struct VmspPublish;
enum class DisconnectMode : std::uint8_t;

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
  // The connected user's files: "user.kv", "resend_msg.kv" and the database.
  [[nodiscard]] UserStore& user_store() const noexcept { return *user_store_; }
  [[nodiscard]] ResendStore& resend_store() const noexcept { return *resend_store_; }
  [[nodiscard]] DbAgent& db_agent() const noexcept { return *db_agent_; }
  // The store folder's "global.kv", opened on first use; KvStoreOpenFailed
  // when the folder cannot be made (a later call tries again). Copies share
  // the account fingerprints.
  [[nodiscard]] Result<GlobalStore> global_store() const;
  // The sending end of the chat-room rejoin timer, while one runs.
  [[nodiscard]] ChatroomRejoinSlot& chatroom_rejoin() const noexcept { return *chatroom_rejoin_; }

  // Every change of the connection status goes through here: the state
  // table checks it (a refusal is logged and returned, nothing else
  // happens), the host's listener is told the status that now holds when it
  // differs from the one before, in the order of the changes, the chat-room
  // rejoin timer is told, and the live link follows: released on Idle and
  // Disconnected, its ping worker told on Connected.
  boost::asio::awaitable<Result<void>> set_connection_status(ConnectionStatus requested);
  boost::asio::awaitable<ConnectionStatus> get_connection_status();
  boost::asio::awaitable<AppState> get_app_state();
  // Status reports waiting for the host's listener, told one at a time in
  // order by one task while any wait.
  [[nodiscard]] const std::shared_ptr<ConnectionStatusReports>& status_reports() const noexcept {
    return status_reports_;
  }

  // Hands a client Disconnect to the live link, which answers `request`.
  // Without a live link, or when its connection manager has ended, `request`
  // is answered ConnectionClosed before this returns.
  boost::asio::awaitable<void> disconnect(std::unique_ptr<Request> request, DisconnectMode mode);

  // Notices to the live link's ping worker; nothing happens without a link
  // or when the worker no longer listens.
  boost::asio::awaitable<void> ping_connected();
  boost::asio::awaitable<void> ping_success();

  // Starts a new connect after a lost link, with the cached login token;
  // without a token nothing is started. The attempt itself belongs to the
  // connection lifecycle, which installs it here.
  using ReconnectAttempt = std::function<void(std::shared_ptr<EngineContext>)>;
  void set_reconnect_attempt(ReconnectAttempt attempt);
  boost::asio::awaitable<void> reconnect();
  // Whether a connect error still allows a reconnect. A redirect, a wrong
  // host name or a refusal first drops the account's cached navigation data
  // (false when that fails).
  boost::asio::awaitable<bool> handle_connect_error(EngineError error);

  // Where the package loop hands the server's pushes. Empty until the push
  // dispatch is installed; pushes are then dropped unacknowledged.
  using PublishHandler =
      std::function<boost::asio::awaitable<void>(std::shared_ptr<EngineContext>, VmspPublish)>;
  void set_publish_handler(PublishHandler handler);
  [[nodiscard]] PublishHandler publish_handler() const;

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
  std::unique_ptr<UserStore> user_store_;
  std::unique_ptr<ResendStore> resend_store_;
  std::unique_ptr<DbAgent> db_agent_;
  std::unique_ptr<ChatroomRejoinSlot> chatroom_rejoin_;

  std::shared_ptr<ConnectionStatusReports> status_reports_;

  mutable std::mutex hooks_mutex_;
  ReconnectAttempt reconnect_attempt_;
  PublishHandler publish_handler_;
  mutable std::unique_ptr<GlobalStore> global_store_;
};

}  // namespace vlim
