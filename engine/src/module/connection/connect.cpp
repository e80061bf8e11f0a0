#include "engine/src/module/connection/connect.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/dev_log.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/module/connection/keep_connect.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/race.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/package/query.h"

namespace vlim {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The host's time-out of one connect. It applies until the change to
// Connected: whichever of the two comes first wins, under one lock, so a
// connect never ends with ConnectionTimeout behind a Connected status.
class DeadlineGate {
 public:
  // The change to Connected may go ahead; false once the time-out won.
  bool disarm() {
    std::lock_guard lock(mutex_);
    if (state_ == State::Expired) return false;
    state_ = State::Disarmed;
    return true;
  }
  // The time is up; false when the change to Connected came first.
  bool expire() {
    std::lock_guard lock(mutex_);
    if (state_ == State::Disarmed) return false;
    state_ = State::Expired;
    return true;
  }
  bool expired() {
    std::lock_guard lock(mutex_);
    return state_ == State::Expired;
  }

 private:
  enum class State { Armed, Disarmed, Expired };
  std::mutex mutex_;
  State state_ = State::Armed;
};

// Ends when the time-out ends the connect. Once disarmed it waits until the
// race with the retry run cancels it.
asio::awaitable<void> await_deadline(std::shared_ptr<DeadlineGate> gate, Millis after) {
  co_await sleep(after);
  if (gate->expire()) co_return;
  for (;;) co_await sleep(std::chrono::hours(24));
}

// Whole seconds from now; none for 0 or a time the clock cannot hold.
std::optional<Millis> deadline_after(std::uint32_t timeout_s) {
  if (timeout_s == 0) return std::nullopt;
  const std::chrono::seconds limit(timeout_s);
  if (limit >= SteadyClock::time_point::max() - SteadyClock::now()) return std::nullopt;
  return std::chrono::duration_cast<Millis>(limit);
}

// Calls the host's callback with EngineDropped when the task goes without
// having called it (the runtime stopped while it waited).
class CallbackGuard {
 public:
  explicit CallbackGuard(ConnectCallback callback) : callback_(std::move(callback)) {}
  CallbackGuard(CallbackGuard&&) noexcept = default;
  CallbackGuard& operator=(CallbackGuard&&) = delete;
  ~CallbackGuard() {
    if (!callback_) return;
    try {
      callback_(std::unexpected(record_error(kConnectLogTarget, EngineError::EngineDropped)));
    } catch (...) {
      // A throwing callback must not end the process from a destructor.
    }
  }

  void operator()(Result<std::string> result) { callback_(std::move(result)); }

 private:
  ConnectCallback callback_;
};

asio::awaitable<void> record_account(EngineContext& engine, const std::string& token) {
  auto store = engine.global_store();
  if (!store) {
    // The attempt meets the same store and ends with its error.
    common::dev_log::warn(kConnectLogTarget, "account not recorded: {}", store.error().name());
    co_return;
  }
  co_await store->set_login_cache_app_key_and_token_to_memory(
      engine.engine_config().builder_param.app_key, token);
}

// The time-out won: the run was dropped where it stood. Its link goes before
// the status says Disconnected, so no late answer on it can bring the user's
// files back up.
asio::awaitable<void> end_by_timeout(std::shared_ptr<EngineContext> engine) {
  co_await engine->connect_context().release_connection_context();
  co_await engine->connect_context().clear_cache_token();
  const DisconnectError reason = DisconnectError::from(EngineError::ConnectionTimeout);
  // A refusal (the host disconnected meanwhile) has written its record.
  (void)co_await engine->set_connection_status(ConnectionStatus::disconnected(reason));
}

asio::awaitable<void> connect_task(std::shared_ptr<EngineContext> engine, std::string token,
                                   std::uint32_t timeout_s, ConnectRun run,
                                   CallbackGuard callback) {
  auto lock = co_await engine->connect_context().acquire_connecting_lock();
  co_await record_account(*engine, token);

  Result<std::string> outcome = std::unexpected(EngineError::ConnectionTimeout);
  bool timed_out = false;
  if (const auto limit = deadline_after(timeout_s); !limit) {
    outcome = co_await cancellable_keep_connect(engine, token, false, run);
  } else {
    auto gate = std::make_shared<DeadlineGate>();
    auto raced = co_await race(
        cancellable_keep_connect(engine, token, false, run, [gate] { return gate->disarm(); }),
        await_deadline(gate, *limit));
    timed_out = (raced.first == 1 && raced.b) || gate->expired();
    if (!timed_out) {
      if (!raced.a) std::rethrow_exception(raced.a.error());
      outcome = std::move(*raced.a);
    }
  }

  if (timed_out) {
    co_await end_by_timeout(engine);
    callback(std::unexpected(record_error(kConnectLogTarget, EngineError::ConnectionTimeout)));
    co_return;
  }
  if (!outcome) {
    // The loop or the canceller set the status; a link that is up keeps its
    // token for reconnects.
    const ConnectionStatus status = co_await engine->get_connection_status();
    if (status.kind() != ConnectionStatus::Kind::Connected) {
      co_await engine->connect_context().clear_cache_token();
    }
    callback(std::move(outcome));
    co_return;
  }
  co_await engine->connect_context().set_cached_token(token);
  co_await report_versions(engine);
  callback(std::move(outcome));
}

}  // namespace

asio::awaitable<void> connect(std::shared_ptr<EngineContext> engine, std::string token,
                              std::uint32_t timeout_s, ConnectCallback callback) {
  if (token.empty() || token.size() > kMaxTokenLen) {
    common::dev_log::error(kConnectLogTarget, "invalid 'token' length: {}", token.size());
    callback(std::unexpected(record_error(kConnectLogTarget, EngineError::InvalidArgumentToken)));
    co_return;
  }
  // Taken now: a disconnect while the task waits for an earlier connect
  // ends it too.
  const std::uint64_t ticket = engine->connect_context().connect_ticket();
  // Begun before the task may touch the token or the status: the answer of
  // an earlier disconnect that comes after this leaves both alone.
  const std::uint64_t generation = co_await engine->connect_context().begin_connect_generation();
  spawn(co_await asio::this_coro::executor,
        connect_task(std::move(engine), std::move(token), timeout_s,
                     ConnectRun{.ticket = ticket, .generation = generation},
                     CallbackGuard(std::move(callback))),
        "connect");
}

asio::awaitable<Result<std::string>> cancellable_keep_connect(
    std::shared_ptr<EngineContext> engine, std::string token, bool reconnect_kick, ConnectRun run,
    std::function<bool()> connected_gate) {
  ConnectContext& context = engine->connect_context();
  // Every run holds the connecting lock: a sender still stored belongs to a
  // run that has ended, and replacing it changes nothing.
  auto [cancel_tx, cancel_rx] = make_one_shot<std::monostate>();
  // A logout ends the generation before it fires the signal: a run armed
  // before the signal is reached by it, one armed after sees its generation
  // ended (a reconnect asked for after the logout, say by a link lost while
  // the Disconnect waits for its answer).
  if (!co_await context.set_connect_cancel_tx(std::move(cancel_tx), run.ticket) ||
      context.is_generation_ended(run.generation)) {
    log_fields(*engine, LogLevel::Debug, "P-connect_cancelled-S", "code", {"ConnectionCancel"});
    co_return std::unexpected(EngineError::ConnectionCancel);
  }
  co_await context.cancel_navi_request();

  auto cancelled = cancel_rx.async_receive(asio::deferred);
  auto raced =
      co_await race(std::move(cancelled), keep_connect(engine, std::move(token), reconnect_kick,
                                                       std::move(connected_gate), run.reconnect));
  if (raced.first == 0) {
    if (!raced.a && raced.a.error() == WaitError::Cancelled) throw_cancelled();
    log_fields(*engine, LogLevel::Debug, "P-connect_cancelled-S", "code", {"ConnectionCancel"});
    co_return std::unexpected(EngineError::ConnectionCancel);
  }
  if (!raced.b) std::rethrow_exception(raced.b.error());
  co_return std::move(*raced.b);
}

asio::awaitable<void> report_versions(std::shared_ptr<EngineContext> engine) {
  const auto& param = engine->engine_config().builder_param;
  co_await engine->send_query(
      engine->request_builder.build_report_sdk_versions(param.sdk_versions, param.app_version));
}

}  // namespace vlim
