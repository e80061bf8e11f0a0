#pragma once
// The connect retry loop: attempts with a growing back-off until one
// succeeds or an error that retrying cannot cure stands. It owns the
// connection status while it runs (Connecting before each attempt, Idle
// between attempts, Connected on success, Disconnected with the reason of a
// final error). After a successful attempt it records the account in the
// login cache and hands the post-connect requests over, then gives the user
// id. It runs under the connecting lock of a connect or reconnect task, which
// may drop it at any wait.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

namespace asio = boost::asio;

class EngineContext;

// Developer-log target of the retry loop.
inline constexpr std::string_view kKeepConnectLogTarget = "vlim::module::connection::keep_connect";

// `reconnect_kick` goes unchanged to every attempt. `connected_gate`, when
// given, is asked once an attempt succeeded and before the change to
// Connected: false (the host's time-out came first) releases the attempt's
// link and ends the loop with ConnectionTimeout, the status untouched.
// Only the first attempt of a new connect (not `reconnecting`) may leave a
// status that says Disconnected: a retry or a reconnect then ends with
// ConnectionClosed, as the host's disconnect or a final error ended the
// connection meanwhile.
asio::awaitable<Result<std::string>> keep_connect(std::shared_ptr<EngineContext> engine,
                                                  std::string token, bool reconnect_kick,
                                                  std::function<bool()> connected_gate = {},
                                                  bool reconnecting = false);

}  // namespace vlim
