#pragma once
// Narrow reads of the engine's status and calls of its host listeners, for
// code that should not compile the whole listener registry (its header is
// one of the most costly in the engine).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/engine_def/connection_status.h"
#include "engine/src/engine_def/database_status.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/status/app_state.h"
#include "engine/src/status/listener_slot.h"

namespace vlim {

class EngineContext;

using ConnectionStatusListenerSlot = ListenerSlot<void(ConnectionStatus)>;

// The registry's parts the link uses (engine_status.cpp, the one file here
// that compiles the registry).
AsyncMutex<ConnectionStatus>& connection_status_mutex(EngineContext& engine);
std::shared_ptr<ConnectionStatusListenerSlot> connection_status_listener_slot(
    EngineContext& engine);
ListenerSlot<void(DatabaseStatus)>& database_status_slot(EngineContext& engine);
ListenerSlot<void(std::int32_t)>& cmp_send_slot(EngineContext& engine);
ListenerSlot<void(std::string, ChatroomStatus)>& chatroom_status_slot(EngineContext& engine);

// A copy of the connection status, taken under its lock.
boost::asio::awaitable<ConnectionStatus> current_connection_status(EngineContext& engine);

// A copy of the application state.
boost::asio::awaitable<AppState> current_app_state(EngineContext& engine);

// The status change proper, under the status lock: the state table decides
// (a refusal is logged, "P-connect_status_error-S", and returned), and the
// host's listener is told the status that now holds when it differs from the
// one before, in the order of the changes. What follows a change is the
// engine context's (EngineContext::set_connection_status). With
// `keep_disconnected`, a status that says Disconnected stays and the change
// is refused (ConnectionClosed), decided under the same lock.
boost::asio::awaitable<Result<void>> change_connection_status(EngineContext& engine,
                                                              ConnectionStatus requested,
                                                              bool keep_disconnected = false);

// The host's database-status listener, when one is set.
boost::asio::awaitable<void> notify_database_status(EngineContext& engine, DatabaseStatus status);

// The host's protocol-send hook, when one is set: 1 for a publish, 2 for a
// query.
boost::asio::awaitable<void> notify_cmp_send(EngineContext& engine, std::int32_t kind);

}  // namespace vlim
