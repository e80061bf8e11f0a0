// The jobs of the app-state and network notices and of the push-token call.
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/push/push_token_agent.h"
#include "engine/src/status/app_state.h"
#include "engine/src/vmsp/vmsp_def.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

// The network as the notice's record names it: the cellular kinds as one.
std::string_view network_for_record(NetworkType type) {
  switch (type) {
    case NetworkType::None: return "None";
    case NetworkType::Wifi: return "Wifi";
    case NetworkType::Wired: return "Wired";
    // Catches every kind not named above, so a kind added to the enum is recorded as cellular
    // until it gets its own case.
    default: return "Cellular";
  }
}

// A cached token stands for a logged-in user in the notices below. disconnect clears it, so after
// a logout they stop early.
asio::awaitable<bool> token_cached(EngineContext& engine) {
  co_return (co_await engine.connect_context().get_cached_token()).has_value();
}

}  // namespace

asio::awaitable<void> EngineAsync::notify_app_state_changed(AppState state) const {
  EngineContext& engine = *engine_;
  const std::string_view state_name = app_state_name(state);
  log_fields(engine, LogLevel::Info, "P-notify_app_state_changed-O", "app_state", {state_name});
  if (!co_await token_cached(engine)) {
    // Nobody is logged in.
    log_fields(engine, LogLevel::Debug, "P-notify_app_state_changed_stop-S", "app_state",
               {state_name});
    co_return;
  }
  switch (state) {
    case AppState::Foreground: {
      // When reconnecting is not allowed the notice ends here, before the status is looked at, so
      // a live connection gets no foreground ping either.
      if (!co_await engine.can_reconnect()) co_return;
      const ConnectionStatus status = co_await engine.get_connection_status();
      log_fields(engine, LogLevel::Debug, "P-notify_app_state_changed-S", "connection_status",
                 {status.name()});
      switch (status.kind()) {
        // These states are left alone: coming to the foreground does not undo a logout or another
        // final disconnect.
        case ConnectionStatus::Kind::Disconnecting:
        case ConnectionStatus::Kind::Disconnected:
          log_fields(engine, LogLevel::Debug, "P-notify_app_state_changed_ignore-S",
                     "current_connection_status", {"disconnected. ignore"});
          co_return;
        case ConnectionStatus::Kind::Idle: co_await engine.reconnect(); co_return;
        case ConnectionStatus::Kind::Connecting:
          // A connect that hangs in the background starts over.
          (void)co_await engine.set_connection_status(ConnectionStatus::idle());
          // The running connect has to be cancelled before the new one is asked for, or the cancel
          // could reach the new one as well.
          co_await engine.connect_context().cancel_connect();
          co_await engine.reconnect();
          co_return;
        case ConnectionStatus::Kind::Connected: co_await engine.ping_enter_foreground(); co_return;
      }
      co_return;
    }
    case AppState::Background: co_await engine.ping_enter_background(); co_return;
    // Only the status changes. Idle is the state from which a later Foreground notice reconnects.
    case AppState::Hangup:
      (void)co_await engine.set_connection_status(ConnectionStatus::idle());
      co_return;
    case AppState::Terminate:
      // The server keeps pushing to the device while the app is gone.
      co_await disconnect(DisconnectMode::KeepPush, [] {});
      // The disconnect job calls its completion without testing it, which is why an empty function
      // is passed rather than none.
      co_return;
  }
}

asio::awaitable<void> EngineAsync::notify_network_changed(NetworkType type) const {
  EngineContext& engine = *engine_;
  // Read before the new type is stored below, since it decides whether a connection has to be
  // dropped. Empty means no type has been stored yet.
  const std::optional<NetworkType> previous = co_await engine.env().get_network_type();
  log_fields(engine, LogLevel::Info, "P-notify_network_changed-O", "net_type|last_net_type",
             {network_for_record(type), previous ? network_for_record(*previous) : "None"});
  // Stands ahead of the token check, so downloads pause even when nobody is logged in.
  if (type == NetworkType::None) engine.message_context.pause_all_downloads();
  if (!co_await token_cached(engine)) {
    log_fields(engine, LogLevel::Debug, "P-notify_network_changed-S", "status",
               {"connect token is null"});
    // The type is not stored on this path, so the next notice still compares with the older one.
    co_return;
  }
  co_await engine.env().set_network_type(type);
  // A first notice of Wifi drops nothing and goes straight to the reconnect. Wifi followed by a
  // cellular kind cancels the connect, falls back to Idle and reconnects; None does the same but
  // stops before the reconnect. The kinds are not compared, so Wifi reported twice also starts
  // over.
  if (previous || type == NetworkType::None) {
    co_await engine.connect_context().cancel_connect();
    (void)co_await engine.set_connection_status(ConnectionStatus::idle());
  }
  if (type == NetworkType::None) co_return;
  // Asked again because the awaits above give other work time to clear the token, and a reconnect
  // needs one.
  if (!co_await token_cached(engine)) {
    log_fields(engine, LogLevel::Info, "P-notify_network_changed-S", "status",
               {"connect token is null"});
    co_return;
  }
  co_await engine.reconnect();
}

asio::awaitable<void> EngineAsync::set_push_token_info_vec(
    std::vector<push_token_agent::PushTokenInfo> list) const {
  // The record is built from the list before the list is moved into the agent.
  engine_->logger->info("P-set_push_token_info-O",
                        push_token_agent::push_token_record_content(list), 0,
                        logging::log_location(std::source_location::current()));
  // The agent records the outcome; the host hears success in every case.
  (void)co_await push_token_agent::set_push_token_info_vec(engine_, std::move(list));
}

}  // namespace vlim
