// Connection-status changes and what follows them, the engine's disconnect,
// the connect hand-over, the ping notices and the reconnect entry.
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/dev_log.h"
#include "engine/src/cmp/answer.h"
#include "engine/src/cmp/cmp_agent.h"
#include "engine/src/cmp/ping_agent.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_context/engine_status.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/store/global_store.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/package/connect.h"
#include "engine/src/vmsp/package/disconnect.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

// The value the chat-room rejoin timer gets for a status, if any.
std::optional<ChatroomRejoinEventControl> rejoin_value(ConnectionStatus status) {
  switch (status.kind()) {
    case ConnectionStatus::Kind::Idle: return ChatroomRejoinEventControl::Suspend;
    case ConnectionStatus::Kind::Connected: return ChatroomRejoinEventControl::Rejoin;
    case ConnectionStatus::Kind::Disconnected:
      if (status.reason() == DisconnectError::UserLogout) return ChatroomRejoinEventControl::Stop;
      if (status.reason() == DisconnectError::NotSupportedYet) {
        common::dev_log::warn("vlim::module::chatroom", "from unexpect EngineError: {}",
                              status.reason().name());
        return ChatroomRejoinEventControl::Suspend;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The live link's agents, taken under the read guard and released with it,
// so that no caller holds the guard while it waits for room in a channel.
struct LinkAgents {
  std::shared_ptr<CmpAgent> cmp;
  std::shared_ptr<PingAgent> ping;
};

asio::awaitable<LinkAgents> link_agents(ConnectContext& context) {
  auto link = co_await context.connection_context();
  if (!link->has_value()) co_return LinkAgents{};
  co_return LinkAgents{(*link)->cmp_agent(), (*link)->ping_agent()};
}

// Queues one notice to the live link's ping worker; nothing without a link.
asio::awaitable<void> tell_ping_worker(ConnectContext& context,
                                       asio::awaitable<void> (PingAgent::*notice)()) {
  if (auto agents = co_await link_agents(context); agents.ping) {
    co_await ((*agents.ping).*notice)();
  }
}

}  // namespace

asio::awaitable<Result<void>> EngineContext::set_connection_status(ConnectionStatus requested) {
  return apply_connection_status(requested, false);
}

asio::awaitable<Result<void>> EngineContext::continue_connection_status(
    ConnectionStatus requested) {
  return apply_connection_status(requested, true);
}

asio::awaitable<Result<void>> EngineContext::apply_connection_status(ConnectionStatus requested,
                                                                     bool keep_disconnected) {
  // The status change proper; a refusal has been logged there.
  const auto changed = co_await change_connection_status(*this, requested, keep_disconnected);
  if (!changed) co_return changed;

  if (const auto value = rejoin_value(requested)) {
    std::optional<ChanSender<ChatroomRejoinEventControl>> sender;
    {
      auto slot = co_await chatroom_context_->rejoin_sender().lock();
      // A logout ends the timer for good: its sender leaves the slot, so the
      // next join starts a new timer.
      sender = *value == ChatroomRejoinEventControl::Stop ? std::exchange(*slot, std::nullopt)
                                                          : *slot;
    }
    // A closed channel drops the value.
    if (sender) (void)co_await sender->send(*value);
  }

  switch (requested.kind()) {
    case ConnectionStatus::Kind::Idle:
    case ConnectionStatus::Kind::Disconnected:
      co_await connect_context_->release_connection_context();
      break;
    case ConnectionStatus::Kind::Connected: co_await ping_connected(); break;
    default: break;
  }

  // Pin and mute changes waiting for a newer status sync time belong to the
  // connection that was refused: their callbacks end now, and nothing of
  // theirs is sent after a reconnect.
  if (requested.kind() != ConnectionStatus::Kind::Connected) {
    co_await user_store_->drop_conv_status_sync_cbs();
  }
  co_return Result<void>{};
}

asio::awaitable<ConnectionStatus> EngineContext::get_connection_status() {
  return current_connection_status(*this);
}

asio::awaitable<bool> EngineContext::can_reconnect() {
  const auto network = co_await env_->get_network_type();
  if (network == NetworkType::None) co_return false;
  const ConnectionStatus status = co_await get_connection_status();
  switch (status.kind()) {
    case ConnectionStatus::Kind::Idle:
    case ConnectionStatus::Kind::Connecting:
    case ConnectionStatus::Kind::Connected: co_return true;
    case ConnectionStatus::Kind::Disconnecting: co_return false;
    case ConnectionStatus::Kind::Disconnected:
      co_return status.reason() == DisconnectError::NotSupportedYet;
  }
  co_return false;
}

asio::awaitable<AppState> EngineContext::get_app_state() {
  return current_app_state(*this);
}

asio::awaitable<void> EngineContext::disconnect(std::unique_ptr<Request> request,
                                                DisconnectMode mode) {
  auto self = shared_from_this();
  if (auto agents = co_await link_agents(*connect_context_); agents.cmp) {
    VmspDisconnect package;
    package.request = std::move(request);
    package.mode = mode;
    // A loop that has ended answers the request ConnectionClosed itself.
    co_await agents.cmp->disconnect(std::move(package));
    co_return;
  }
  co_await answer_request(self, std::move(request), EngineError::ConnectionClosed);
}

asio::awaitable<void> EngineContext::connect(VmspConnect package) {
  auto self = shared_from_this();
  if (auto agents = co_await link_agents(*connect_context_); agents.cmp) {
    // A loop that has ended answers the request ConnectionClosed itself.
    co_await agents.cmp->connect(std::move(package));
    co_return;
  }
  // The connect attempt waits for its request's answer.
  co_await answer_request(self, std::move(package.request), EngineError::ConnectionClosed);
}

asio::awaitable<void> EngineContext::ping_connected() {
  return tell_ping_worker(*connect_context_, &PingAgent::connected);
}

asio::awaitable<void> EngineContext::ping_success() {
  return tell_ping_worker(*connect_context_, &PingAgent::ping_success);
}

asio::awaitable<void> EngineContext::ping_enter_foreground() {
  return tell_ping_worker(*connect_context_, &PingAgent::enter_foreground);
}

asio::awaitable<void> EngineContext::ping_enter_background() {
  return tell_ping_worker(*connect_context_, &PingAgent::enter_background);
}

void EngineContext::set_reconnect_attempt(ReconnectAttempt attempt) {
  std::lock_guard lock(hooks_mutex_);
  reconnect_attempt_ = std::move(attempt);
}

void EngineContext::set_publish_handler(PublishHandler handler) {
  std::lock_guard lock(hooks_mutex_);
  publish_handler_ = std::move(handler);
}

EngineContext::PublishHandler EngineContext::publish_handler() const {
  std::lock_guard lock(hooks_mutex_);
  return publish_handler_;
}

void EngineContext::set_repost_ack_handler(RepostAckHandler handler) {
  std::lock_guard lock(hooks_mutex_);
  repost_ack_handler_ = std::move(handler);
}

EngineContext::RepostAckHandler EngineContext::repost_ack_handler() const {
  std::lock_guard lock(hooks_mutex_);
  return repost_ack_handler_;
}

asio::awaitable<void> EngineContext::reconnect() {
  const ConnectionStatus status = co_await get_connection_status();
  const auto trace = static_cast<std::int64_t>(logging::Logger::generate_trace_id());
  const AppState app = co_await get_app_state();
  log_fields(*this, LogLevel::Info, "P-reconnect-T", "connect_status|app_state",
             {status.name(), app_state_name(app)}, trace);
  if (status.kind() == ConnectionStatus::Kind::Disconnected) {
    // The host or a final error ended the connection: only a new connect
    // brings it back.
    const AppState now = co_await get_app_state();
    log_fields(*this, LogLevel::Info, "P-reconnect-R", "connect_status|app_state|info",
               {status.name(), app_state_name(now), "reconnect cancel"}, trace);
    co_return;
  }
  auto token = co_await connect_context_->get_cached_token();
  if (!token) {
    log_fields(*this, LogLevel::Error, "P-reconnect-E", "info", {"reconnect cancel, token is null"},
               trace);
    co_return;
  }
  ReconnectAttempt attempt;
  {
    std::lock_guard lock(hooks_mutex_);
    attempt = reconnect_attempt_;
  }
  if (!attempt) {
    log_fields(*this, LogLevel::Error, "P-reconnect-E", "info",
               {"reconnect cancel, no connect flow"}, trace);
    co_return;
  }
  // On the runtime itself, not on the caller's strand (the link that just
  // ended): the task's own races would nest a strand in it on every
  // reconnect.
  const auto where = runtime().value_or(context_executor(co_await asio::this_coro::executor));
  spawn(where, attempt(shared_from_this(), std::move(*token), trace), "reconnect");
}

Result<GlobalStore> EngineContext::global_store() const {
  std::lock_guard lock(hooks_mutex_);
  if (!global_store_) {
    auto store = GlobalStore::try_new(engine_config_->store_path);
    if (!store) return std::unexpected(store.error());
    global_store_ = std::make_unique<GlobalStore>(std::move(*store));
  }
  return *global_store_;
}

asio::awaitable<bool> EngineContext::handle_connect_error(EngineError error) {
  if (error != EngineError::ConnectRedirect && error != EngineError::ConnectHostnameError &&
      error != EngineError::ConnectRefused) {
    co_return true;
  }
  // The account's cached navigation answer led here: it is not used again.
  const auto cleared = co_await clear_navi_cache();
  co_return cleared.has_value();
}

asio::awaitable<Result<void>> EngineContext::clear_navi_cache() {
  auto store = global_store();
  Result<void> removed = store ? Result<void>{} : Result<void>(std::unexpected(store.error()));
  if (store) removed = co_await store->remove_current_cache();
  if (!removed) {
    log_fields(*this, LogLevel::Error, "P-clear_navi_cache-S", "code", {removed.error().name()});
    // A file that cannot be written has the removal kept in memory, which
    // the next attempt reads: only a store that cannot be had keeps the data.
    if (removed.error() != EngineError::KvStoreIOError) co_return removed;
  }
  co_await env_->clear_navi_data();
  co_return Result<void>{};
}

void EngineContext::set_message_send(MessageSend send) {
  std::lock_guard lock(hooks_mutex_);
  message_send_ = std::move(send);
}

EngineContext::MessageSend EngineContext::message_send() const {
  std::lock_guard lock(hooks_mutex_);
  return message_send_;
}

}  // namespace vlim
