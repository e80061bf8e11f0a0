#include "engine/src/module/connection/keep_connect.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/dev_log.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/module/connection/connect_once.h"
#include "engine/src/module/connection/connect_success.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/store/global_store.h"

namespace vlim {
namespace {

// Whether a retryable error means the cached navigation answer led to a
// server that will not take us.
bool clears_navi_cache(EngineError error) {
  return error == EngineError::ConnectRedirect || error == EngineError::ConnectRefused;
}

// After a failed attempt: the final error, or nothing to try again.
// The attempt's link is released first, also where the status change that
// follows is refused (the host disconnected meanwhile): a late ConnectAck on
// it must not open the user's files behind a status that says otherwise.
asio::awaitable<std::optional<EngineError>> after_failure(std::shared_ptr<EngineContext> engine,
                                                          EngineError error,
                                                          std::uint64_t attempts) {
  log_fields(*engine, LogLevel::Debug, "P-connect_failed-S", "code|connect_count",
             {error.name(), attempts});
  co_await engine->connect_context().release_connection_context();

  const DisconnectError reason = DisconnectError::from(error);
  if (reason != DisconnectError::NotSupportedYet) {
    log_fields(*engine, LogLevel::Error, "P-connect_failed_not_reconnect-S", "code",
               {reason.name()});
    // A refusal (the host's disconnect came first) has written its record;
    // the error stands either way.
    (void)co_await engine->set_connection_status(ConnectionStatus::disconnected(reason));
    co_return error;
  }

  if (clears_navi_cache(error)) {
    auto cleared = co_await engine->clear_navi_cache();
    if (!cleared) {
      log_fields(*engine, LogLevel::Error, "P-connect_retry_error-S", "code",
                 {cleared.error().name()});
      (void)co_await engine->set_connection_status(
          ConnectionStatus::disconnected(DisconnectError::NotSupportedYet));
      co_return cleared.error();
    }
  }

  auto idle = co_await engine->set_connection_status(ConnectionStatus::idle());
  if (!idle) co_return idle.error();
  co_return std::nullopt;
}

// Records the account of a successful connect. Failures of the login cache
// leave the link up and in use: they are only logged (the conversion of the
// store error wrote its record), and the post-connect requests still go out.
asio::awaitable<void> record_account(EngineContext& engine, const std::string& user_id) {
  auto store = engine.global_store();
  if (!store) {
    common::dev_log::warn(kKeepConnectLogTarget, "login cache not recorded: {}",
                          store.error().name());
    co_return;
  }
  if (auto set = co_await store->set_login_cache_user_id(user_id); !set) {
    common::dev_log::warn(kKeepConnectLogTarget, "login cache user id not written: {}",
                          set.error().name());
  }
  if (auto indexed = co_await store->update_user_id_index(user_id); !indexed) {
    common::dev_log::warn(kKeepConnectLogTarget, "user id index not written: {}",
                          indexed.error().name());
  }
}

// After a successful attempt: the user id, or the error of a refused change
// to Connected.
asio::awaitable<Result<std::string>> after_success(std::shared_ptr<EngineContext> engine,
                                                   std::string user_id, std::uint64_t attempts,
                                                   const std::function<bool()>& connected_gate) {
  log_fields(*engine, LogLevel::Debug, "P-connect_success-S", "connect_count", {attempts});
  if (connected_gate && !connected_gate()) {
    co_await engine->connect_context().release_connection_context();
    co_return std::unexpected(EngineError::ConnectionTimeout);
  }
  auto connected = co_await engine->set_connection_status(ConnectionStatus::connected());
  if (!connected) {
    const ConnectionStatus now = co_await engine->get_connection_status();
    log_fields(*engine, LogLevel::Error, "P-connect_status_changed_error-S",
               "from_status|to_status", {now.name(), "Connected"});
    co_await engine->connect_context().release_connection_context();
    co_return std::unexpected(connected.error());
  }
  co_await record_account(*engine, user_id);
  co_await send_default_request_on_connect_success(engine);
  co_return user_id;
}

}  // namespace

asio::awaitable<Result<std::string>> keep_connect(std::shared_ptr<EngineContext> engine,
                                                  std::string token, bool reconnect_kick,
                                                  std::function<bool()> connected_gate,
                                                  bool reconnecting) {
  std::uint64_t attempts = 0;
  for (;;) {
    log_fields(*engine, LogLevel::Debug, "P-connect_retry-S", "count", {attempts});
    auto connecting = reconnecting || attempts > 0
                          ? co_await engine->continue_connection_status(ConnectionStatus::connecting())
                          : co_await engine->set_connection_status(ConnectionStatus::connecting());
    if (!connecting) co_return std::unexpected(connecting.error());

    const Millis delay =
        Timeouts::backoff_at(engine->timeouts.connect_backoff, static_cast<std::size_t>(attempts));
    ++attempts;
    common::dev_log::debug(kKeepConnectLogTarget, "attempt {} after {} ms", attempts,
                           delay.count());
    co_await sleep(delay);

    auto user_id = co_await connect_once(engine, token, reconnect_kick);
    if (user_id)
      co_return co_await after_success(engine, std::move(*user_id), attempts, connected_gate);

    const auto final_error = co_await after_failure(engine, user_id.error(), attempts);
    if (final_error) co_return std::unexpected(*final_error);
  }
}

}  // namespace vlim
