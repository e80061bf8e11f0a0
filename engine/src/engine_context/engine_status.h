#pragma once
// Narrow reads of the engine's status and calls of its host listeners, for
// code that should not compile the whole listener registry (its header is
// one of the most costly in the engine).

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/connection_status.h"

namespace vlim {

class EngineContext;

// A copy of the connection status, taken under its lock.
boost::asio::awaitable<ConnectionStatus> current_connection_status(EngineContext& engine);

// The host's protocol-send hook, when one is set: 1 for a publish, 2 for a
// query.
boost::asio::awaitable<void> notify_cmp_send(EngineContext& engine, std::int32_t kind);

}  // namespace vlim
