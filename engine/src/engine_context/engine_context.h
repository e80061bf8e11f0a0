#pragma once
// The state one engine shares with every task, request and handler. Holders
// keep it through a shared pointer (it is always made by std::make_shared);
// components that must not keep the engine alive (the user database, the link's
// agent) hold a weak one. Parts with heavy headers (the listener registry, the
// environment, the link) sit behind pointers so that this header stays cheap to
// include.
//
// The threads of a context, who starts and who ends them:
// - The blocking pool (statements and file work): started by the
//   constructor, or made by the caller and shared in. The context's
//   destructor, where the last reference goes, waits for its jobs and its
//   threads, before the parts those jobs use go. A job hands what it
//   captured (a reference to the context among them) back to its caller's
//   thread, so the last reference normally goes there; where a job lets go
//   of it on a pool thread itself, the pool cannot wait for that job and a
//   short thread of its own waits for the pool's threads instead.
// - The logger's dispatch thread: started by the logger (made by try_new);
//   it ends on its own after the logger goes, once it has handed over what
//   was queued.
// - The log database's writer and upload threads: shared by every engine of
//   the app key in the process, started by its first open; they stay for
//   the process.
// - The runtime's threads and the engine's job thread belong to the
//   engine's owner, which stops them before it lets go of the context.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_context/message_context.h"
#include "engine/src/engine_def/connection_status.h"
#include "engine/src/platform/keyed_mutex.h"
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
class UserLogin;
class GlobalStore;
class DbAgent;
class Request;
class WallClock;
class BlockingPool;
class DestructContext;
class TypingMessageManager;
struct MessageBox;
class ChatroomContext;
class ChatroomStatus;
struct ConnectionStatusReports;
struct EngineConfig;
struct VmspQuery;
struct VmspConnect;
struct VmspPublish;
struct VmspPublishAck;
class RepostCache;
enum class DisconnectMode : std::uint8_t;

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

  // From parts made elsewhere (tests and benchmarks). `logger` must not be
  // null; `clock` null means the system clock; without `blocking` the
  // engine starts a pool of its own; without `global_store`, "global.kv" is
  // opened on first use. The first form takes the default configuration and
  // production times.
  EngineContext(std::shared_ptr<logging::Logger> logger, SupportedMessageTypes message_types,
                std::shared_ptr<const WallClock> clock = nullptr);
  EngineContext(std::shared_ptr<logging::Logger> logger, SupportedMessageTypes message_types,
                EngineConfig config, Timeouts timeouts,
                std::shared_ptr<const WallClock> clock = nullptr);
  EngineContext(std::shared_ptr<logging::Logger> logger, SupportedMessageTypes message_types,
                EngineConfig config, Timeouts timeouts, std::shared_ptr<const WallClock> clock,
                std::shared_ptr<BlockingPool> blocking, std::unique_ptr<GlobalStore> global_store);
  ~EngineContext();

  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  // Process id, UTC milliseconds and a number from 0 to 9999, joined by "_".
  [[nodiscard]] static std::string make_session_stamp();

  [[nodiscard]] StatusManager& status_manager() const noexcept { return *status_manager_; }
  [[nodiscard]] const std::shared_ptr<TypingMessageManager>& typing_manager() const noexcept {
    return typing_manager_;
  }
  [[nodiscard]] DestructContext& destruct_context() const noexcept { return *destruct_context_; }
  // Where statements and file work run, never on the runtime's threads.
  [[nodiscard]] BlockingPool& blocking() const noexcept { return *blocking_; }

  // The engine's runtime, once it runs: tasks that start outside it (from
  // the blocking pool) are spawned there. Opening the user database records
  // the runtime it runs on, before any message can be loaded.
  void set_runtime(boost::asio::any_io_executor runtime);
  [[nodiscard]] std::optional<boost::asio::any_io_executor> runtime() const;

  // Manufacturer, model and OS version of the device, joined by "|".
  [[nodiscard]] std::string get_device_info_for_log() const;
  // "<platform>-<manufacturer>|<model>|<OS version>|<network>||"; the
  // platform is "PC" on Windows, macOS and Linux.
  boost::asio::awaitable<std::string> get_device_info() const;
  // Whether a message of a pull answer may be stored: its kind is stored
  // (Save or Count) and, for a public-service conversation, the accounts
  // have been synchronised and its account is stored in the database of
  // `login` (see DbAgent::of).
  boost::asio::awaitable<bool> check_msg_storable(const MessageBox& message,
                                                  const std::shared_ptr<UserLogin>& login) const;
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
  // Per chat room: status, pull state, delayed-task triggers, queued
  // queries; and the rejoin timer's sender.
  [[nodiscard]] ChatroomContext& chatroom_context() const noexcept { return *chatroom_context_; }

  // Every change of a chat room's status goes through here: recorded, checked
  // by the room's state table and stored, and, in the same step, queued for
  // the host's chat-room status listener, which hears the changes in their
  // order from one reporting task, outside every lock of the engine. A
  // refused change is recorded and neither stored nor told. Whether the
  // change was accepted.
  boost::asio::awaitable<bool> set_chatroom_status(std::string room_id, ChatroomStatus status);

  // Every change of the connection status goes through here: the state
  // table checks it (a refusal is logged and returned, nothing else
  // happens), the host's listener is told the status that now holds when it
  // differs from the one before, in the order of the changes, the chat-room
  // rejoin timer is told, and the live link follows: released on Idle and
  // Disconnected, its ping worker told on Connected.
  boost::asio::awaitable<Result<void>> set_connection_status(ConnectionStatus requested);
  // The same for a change that only continues a connection (a retry or a
  // reconnect): refused with ConnectionClosed, under the status lock, once
  // the status says Disconnected, which only a new connect leaves.
  boost::asio::awaitable<Result<void>> continue_connection_status(ConnectionStatus requested);
  boost::asio::awaitable<ConnectionStatus> get_connection_status();
  // Whether a reconnect may start now: never without a network (an unknown
  // network counts as one); with one, while Idle, Connecting or Connected,
  // or Disconnected for NotSupportedYet.
  boost::asio::awaitable<bool> can_reconnect();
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
  boost::asio::awaitable<void> ping_enter_foreground();
  boost::asio::awaitable<void> ping_enter_background();

  // Hands a Connect to the live link's connection manager. Without a live
  // link, or when its connection manager has ended, the connect request is
  // answered ConnectionClosed.
  boost::asio::awaitable<void> connect(VmspConnect package);

  // Starts a new connect after a lost link, with the cached login token,
  // under a trace id of its own that every "P-reconnect-*" record carries.
  // Nothing is started while the status is Disconnected or without a token.
  // The attempt itself belongs to the connection lifecycle, which installs
  // it here; it gets the token and the trace id, and runs as a task of its
  // own that nobody waits for.
  using ReconnectAttempt = std::function<boost::asio::awaitable<void>(
      std::shared_ptr<EngineContext>, std::string token, std::int64_t trace_id)>;
  void set_reconnect_attempt(ReconnectAttempt attempt);
  boost::asio::awaitable<void> reconnect();
  // Whether a connect error still allows a reconnect. A redirect, a wrong
  // host name or a refusal first drops the account's cached navigation data
  // (false when that fails).
  boost::asio::awaitable<bool> handle_connect_error(EngineError error);
  // Drops the current account's login cache from "global.kv" and the
  // navigation data in memory, so that the next attempt asks the navigation
  // service again. A file that cannot be written ("P-clear_navi_cache-S")
  // takes the removal later; a store that cannot be opened leaves the data
  // in memory and gives its error.
  boost::asio::awaitable<Result<void>> clear_navi_cache();

  // The message send that the resend of failed command messages uses after
  // every successful connect; the message operations install it. Without
  // one, stored records wait for a connect that has it.
  using MessageSend = std::function<boost::asio::awaitable<Result<void>>(
      std::shared_ptr<EngineContext>, MessageBox)>;
  void set_message_send(MessageSend send);
  [[nodiscard]] MessageSend message_send() const;

  // Where the package loop hands the server's pushes, with the reposts of
  // its socket. Empty until the push dispatch is installed; pushes are then
  // dropped unacknowledged.
  using PublishHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<EngineContext>,
                                                                    VmspPublish, RepostCache)>;
  void set_publish_handler(PublishHandler handler);
  [[nodiscard]] PublishHandler publish_handler() const;
  // Where the package loop hands a PublishAck with the dup flag: the
  // server's acknowledgement of a repost. Empty until the push dispatch is
  // installed; such acknowledgements are then dropped.
  using RepostAckHandler = std::function<boost::asio::awaitable<void>(
      std::shared_ptr<EngineContext>, RepostCache, VmspPublishAck)>;
  void set_repost_ack_handler(RepostAckHandler handler);
  [[nodiscard]] RepostAckHandler repost_ack_handler() const;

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
  // Tests shorten them before the engine runs.
  Timeouts timeouts;
  // Reads `timeouts` when it builds a package.
  RequestBuilder request_builder;
  // By message uid: held by a change of a message's expansion from its read
  // of the stored map to its write (and the report to the host), so that two
  // changes of one message, acknowledged or received, never write over each
  // other.
  KeyedAsyncMutex message_expansion_locks;

  // The newest call-entry time heard (the offline pull's state is each
  // login's own: UserLogin::pull).
  std::atomic<std::int64_t> rtc_max_time{0};
  // Held by a chat-room key/value synchronisation answer while it tests the
  // room, writes the room's entries and version, reports them and arms the
  // next synchronisation: two answers of a room must not interleave. The
  // removal of a room's entries holds it too, so an answer never writes
  // between its test of the room and a removal that follows a quit.
  AsyncMutex<> chatroom_kv_sync_lock;

 private:
  boost::asio::awaitable<Result<void>> apply_connection_status(ConnectionStatus requested,
                                                               bool keep_disconnected);
  std::unique_ptr<const EngineConfig> engine_config_;
  std::unique_ptr<StatusManager> status_manager_;
  std::shared_ptr<TypingMessageManager> typing_manager_;
  std::unique_ptr<DbAgent> db_agent_;
  // Opened by try_new; a context built from parts opens it on first use.
  mutable std::unique_ptr<GlobalStore> global_store_;
  std::unique_ptr<UserStore> user_store_;
  std::unique_ptr<ConnectContext> connect_context_;
  std::unique_ptr<DestructContext> destruct_context_;
  std::unique_ptr<ResendStore> resend_store_;
  std::unique_ptr<ChatroomContext> chatroom_context_;
  std::shared_ptr<ConnectionStatusReports> status_reports_;
  // Joined before the parts above go: its jobs may still use them.
  std::shared_ptr<BlockingPool> blocking_;
  std::unique_ptr<EngineEnv> env_;

  mutable std::mutex hooks_mutex_;
  ReconnectAttempt reconnect_attempt_;
  PublishHandler publish_handler_;
  RepostAckHandler repost_ack_handler_;
  MessageSend message_send_;
  mutable std::mutex runtime_mutex_;
  std::optional<boost::asio::any_io_executor> runtime_;
};

}  // namespace vlim
