#pragma once
// The connection lifecycle and the push handling plug into the engine
// context through hooks (the context sits below the modules and cannot call
// them). Every engine that connects needs them installed once, before its
// first connect.

namespace vlim {

class EngineContext;

// Installs the reconnect task as the engine's reconnect attempt, the push
// dispatch as its push handler, and the message send as the send of the
// failed command messages resent after every connect.
void install_engine_hooks(EngineContext& engine);

}  // namespace vlim
