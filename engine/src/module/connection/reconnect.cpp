/*
 * Runs one reconnect in two stages. reconnect_task notes the connect ticket and generation in a
 * ConnectRun at the call and returns run_reconnect, still unstarted. Once awaited, that takes the
 * connecting lock, picks up the cached token and hands it with the ConnectRun to
 * cancellable_keep_connect.
 */
#include "engine/src/module/connection/reconnect.h"

#include <utility>

#include "common/dev_log.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/module/connection/connect.h"

namespace vlim {

namespace {

asio::awaitable<void> run_reconnect(std::shared_ptr<EngineContext> engine, std::string token,
                                    std::int64_t trace_id, ConnectRun run) {
  // Held until the coroutine ends, so the token read below and the attempts made with it fall
  // under one hold of the lock.
  auto lock = co_await engine->connect_context().acquire_connecting_lock();
  auto cached = co_await engine->connect_context().get_cached_token();
  if (!cached) {
    // A disconnect, or a connect that failed, cleared it while we waited.
    log_fields(*engine, LogLevel::Error, "P-reconnect-E", "info",
               {"reconnect cancel, token is null"}, trace_id);
    co_return;
  }
  // Changes nothing but the log: the cached token is used in either case, and `token` serves only
  // for this comparison.
  if (*cached != token) {
    common::dev_log::info(kConnectLogTarget,
                          "another account connected meanwhile: reconnecting it instead");
  }
  const auto user_id = co_await cancellable_keep_connect(
      engine, std::move(*cached), engine->engine_config().enable_reconnect_kick, run);
  if (user_id) {
    log_fields(*engine, LogLevel::Info, "P-reconnect-R", "user_id", {*user_id}, trace_id);
  } else {
    log_fields(*engine, LogLevel::Info, "P-reconnect-E", "error", {user_id.error().name()},
               trace_id);
  }
}

}  // namespace

// Not a coroutine: the ticket and the generation are taken at the call,
// before the task is started.
asio::awaitable<void> reconnect_task(std::shared_ptr<EngineContext> engine, std::string token,
                                     std::int64_t trace_id) {
  const ConnectContext& context = engine->connect_context();
  // An asio awaitable runs its body only once awaited; read inside run_reconnect, these values
  // could already be newer than the call.
  const ConnectRun run{.ticket = context.connect_ticket(),
                       .generation = context.connect_generation(),
                       .reconnect = true};
  return run_reconnect(std::move(engine), std::move(token), trace_id, run);
}

}  // namespace vlim
