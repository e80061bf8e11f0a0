#pragma once
// The host's connect: one task per call that waits its turn behind every
// other connect and reconnect, records the account it connects, runs the
// retry loop under the host's time-out and the engine's cancel signal, keeps
// the token for reconnects and reports the SDK versions. Its callback runs
// exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

namespace asio = boost::asio;

class EngineContext;

// Developer-log target of the connect operation and the reconnect task.
inline constexpr std::string_view kConnectLogTarget = "vlim::module::connection::connect";

// Login tokens the connect takes: 1 to 256 bytes.
inline constexpr std::size_t kMaxTokenLen = 256;

// Gets the user id the server assigned to the token, or the error.
using ConnectCallback = OnceCallback<Result<std::string>>;

// Checks the token (InvalidArgumentToken, through the callback, with no task
// started and nothing changed), then starts the connect task on the calling
// coroutine's executor and returns. `timeout_s` of 0 means no time-out; the
// time spent waiting for another connect or reconnect to end does not count.
// The time-out ends the connect only before the status is Connected: once
// it is, the post-connect requests finish without it.
asio::awaitable<void> connect(std::shared_ptr<EngineContext> engine, std::string token,
                              std::uint32_t timeout_s, ConnectCallback callback);

// What a run of the retry loop goes by: the connect ticket and the connect
// generation current when the connect or reconnect was asked for, and
// whether the run only continues a connection (a reconnect), which a status
// that says Disconnected ends.
struct ConnectRun {
  std::uint64_t ticket = 0;
  std::uint64_t generation = 0;
  bool reconnect = false;
};

// The retry loop raced against a fresh cancel signal of the engine (a
// disconnect or the app-state and network notices fire it): ConnectionCancel
// when the signal wins, when it fired since `run.ticket` was taken, or when
// the host logged out of `run.generation`, else the loop's result. Runs
// under the connecting lock of a connect or reconnect. `connected_gate`,
// when given, is asked right before the change to Connected (see
// keep_connect).
asio::awaitable<Result<std::string>> cancellable_keep_connect(
    std::shared_ptr<EngineContext> engine, std::string token, bool reconnect_kick, ConnectRun run,
    std::function<bool()> connected_gate = {});

// Hands the SDK version report to the link; its answer is ignored.
asio::awaitable<void> report_versions(std::shared_ptr<EngineContext> engine);

}  // namespace vlim
