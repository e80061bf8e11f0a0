// The connection jobs of the engine handle: connect, disconnect, and the
// status, user-id, version and device-id calls.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/md5_hex.h"
#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_sync/api_log.h"
#include "engine/src/module/connection/connect.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/resend_store.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/request/connection/disconnect.h"
#include "engine/src/vmsp/vmsp_def.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

// Stores the sends `login`'s logout ended before their preparation, FAILED
// and in one transaction, which each of them waits for to tell its host;
// then closes the files the logout left open for the outcomes of its sends,
// once those have ended (each writes its outcome before its result is
// given) or a request time-out has passed; the resend store takes the
// command messages among them that failed. Only that login's files: a later
// login's stay open. Dropped unfinished when the engine ends: the files
// close with the engine then.
asio::awaitable<void> close_left_files(std::shared_ptr<EngineContext> engine,
                                       std::shared_ptr<UserLogin> login) {
  co_await engine->db_agent().store_unprepared(login);
  (void)co_await login->wait_sends(engine->timeouts.request);
  co_await engine->resend_store().close_of(login);
  co_await engine->db_agent().close_left(std::move(login));
}

}  // namespace

asio::awaitable<void> EngineAsync::connect(
    std::string token, std::uint32_t timeout_s,
    UniqueFunction<void(Result<std::string>)> callback) const {
  ApiCall call(engine_, "connect");
  const std::string device_id = co_await engine_->engine_config().get_device_id();
  // The token is a credential: the record tells calls apart by its length
  // and a hash prefix, never by its text.
  call.call("deviceId|timeout|token",
            {device_id, std::uint64_t{timeout_s}, common::secret_fingerprint(token)});
  ConnectCallback closure = [call,
                             callback = std::move(callback)](Result<std::string> result) mutable {
    if (result) {
      call.result("user_id", {*result});
    } else {
      call.error("code", {result.error().name()});
    }
    callback(std::move(result));
  };
  // The connect task starts on the executor of the coroutine that starts
  // it, which must be the runtime's, not the job thread's. Awaited: the
  // task has taken its connect ticket before the next job (a disconnect)
  // runs, so that job's cancel reaches it.
  const auto runtime = engine_->runtime();
  if (!runtime) co_return;  // the closure is released: EngineDropped
  co_await asio::co_spawn(*runtime,
                          vlim::connect(engine_, std::move(token), timeout_s, std::move(closure)),
                          asio::use_awaitable);
}

asio::awaitable<void> EngineAsync::disconnect(DisconnectMode mode,
                                              UniqueFunction<void()> completion) const {
  ApiCall call(engine_, "disconnect");
  call.call("DisconnectMode", {to_text(mode)});
  // The host's last word: every connect and reconnect asked for before this
  // ends, whether it runs, waits for its turn or is about to start, and the
  // rest of the job waits until they have, so that none of them changes the
  // status, the token or the user's files after it. A connect asked for
  // after this starts a new connection.
  ConnectContext& connect_context = engine_->connect_context();
  co_await connect_context.end_connects();
  const auto connecting = co_await connect_context.acquire_connecting_lock();
  // The logout begins here, before the status changes: the Disconnecting
  // status makes the link refuse what a send not handed over would still
  // ask (an upload's next signing), and a send that failed so would be told
  // its own failure instead of the logout's 30001, for as long as the rest
  // of this job takes (a Disconnect queued behind a stalled write, a long
  // statement the login's end waits for).
  if (auto login = co_await engine_->db_agent().login()) login->end_sends();
  const auto now = co_await engine_->get_connection_status();
  bool done_here = true;
  if (now.kind() == ConnectionStatus::Kind::Connected) {
    if (co_await engine_->set_connection_status(ConnectionStatus::disconnecting())) {
      done_here = false;
      // The request clears the token, sets Disconnected(UserLogout) and
      // writes "P-disconnect-R" when the server answers or its wait ends;
      // released unanswered, `completion` goes with it (EngineDropped).
      // It belongs to the connection of the connects so far: once the host
      // connects again, its late answer leaves the new connection alone.
      const std::uint64_t generation = connect_context.connect_generation();
      std::weak_ptr<CmpAgent> link;
      {
        auto live = co_await connect_context.connection_context();
        if (live->has_value()) link = (*live)->cmp_agent();
      }
      // NoPush: the server answers what it took ahead of its answer to the
      // Disconnect, so the link lives until that answer or its wait ends,
      // whatever follows this call. KeepPush ends it at once.
      if (mode != DisconnectMode::KeepPush) co_await connect_context.hand_to_its_end(link);
      co_await engine_->disconnect(std::make_unique<DisconnectRequest>(call.trace_id(), generation,
                                                                       link, std::move(completion)),
                                   mode);
    } else {
      log_fields(*engine_, LogLevel::Info, "P-disconnect_set_disconnect_fail-S", "description", {});
    }
  } else {
    log_fields(*engine_, LogLevel::Info, "P-disconnect_current_not_connected-S", "description", {});
  }
  if (done_here) {
    co_await connect_context.clear_cache_token();
    // Already Disconnected: refused, the earlier reason stays.
    (void)co_await engine_->set_connection_status(
        ConnectionStatus::disconnected(DisconnectError::UserLogout));
    call.result("result", {""});
    completion();
  }
  // The user is logged out now, not when the server answers: the calls
  // queued behind this one find the user's files closed, and the login's
  // sends not yet handed to the link end (30001, FAILED): none goes out on
  // a later login. Only the outcomes of the login's sends are still written
  // to its files (acknowledgements the server gives ahead of its answer to
  // the Disconnect, failures), so that a send reported successful has its
  // row SENT and one reported failed its row FAILED. The files close once
  // those sends have ended, or when the wait ends, without holding this
  // job: destroy and the calls behind it never wait for that, only the next
  // open of a database does. With no user's database open (a second
  // disconnect) nothing is left, and files an earlier logout left stay for
  // that logout's own close.
  auto left = co_await engine_->db_agent().leave();
  co_await engine_->user_store().close();
  // Closing a database that took many rows (a page stored just before the
  // logout) first moves its log into the file, which takes a while: never
  // in this job.
  const auto runtime = engine_->runtime();
  if (runtime && left) {
    spawn(*runtime, close_left_files(engine_, std::move(left)),
          "the close of a logged-out user's files");
  } else if (left) {
    co_await close_left_files(engine_, std::move(left));
  }
}

asio::awaitable<ConnectionStatus> EngineAsync::get_connection_status() const {
  const auto status = co_await engine_->get_connection_status();
  log_once(*engine_, "get_connection_status", "status", {status.name()});
  co_return status;
}

asio::awaitable<std::optional<std::string>> EngineAsync::get_user_id() const {
  auto id = co_await engine_->db_agent().get_user_id();
  log_once(*engine_, "get_user_id", "id", {id ? std::string_view(*id) : std::string_view("None")});
  co_return id;
}

std::string EngineAsync::get_sdk_version() const {
  std::string version = engine_->engine_config().sdk_version;
  log_once(*engine_, "get_core_version", "ver", {version});
  return version;
}

asio::awaitable<void> EngineAsync::set_device_id(std::string device_id) const {
  log_once(*engine_, "set_device_id", "device_id", {device_id});
  co_await engine_->engine_config().set_device_id(std::move(device_id));
}

}  // namespace vlim
