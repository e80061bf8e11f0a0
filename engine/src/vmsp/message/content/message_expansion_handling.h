#pragma once
// Applying a "VL:MsgExMsg" change to the stored message it names. A received
// command changes the stored target message and tells the host's expansion
// listeners; the acknowledgement of one this engine sent writes the copy it
// carries (the change already applied) without telling anyone.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/utils.h"

namespace vlim {

namespace asio = boost::asio;

class EngineContext;
class MessageExpansionMessage;
struct ConversationIdentifier;
struct MessageBox;

namespace message_expansion {

// With a carried copy: db_update of that copy, nothing else. Otherwise the
// target is read by server uid (once more after a short pause when it is
// not stored yet) and one change applies, the first that holds: "clear" 1
// (nothing to do on an empty map), a non-empty "del", a non-empty "put".
// The command acts only inside `conversation`, the conversation of the
// message that carried it: a target of another counts as not stored.
// InvalidArgumentMessageUid for an empty uid or a target still missing,
// MessageCantExpand for a target without expansion, database errors
// converted. Reads and writes the database of `login` only (DbAgent::of).
// Holds the target's lock of EngineContext::message_expansion_locks
// from the read to the listener's report (not during the pause).
asio::awaitable<Result<void>> handle_message_expansion(EngineContext& engine,
                                                       const std::shared_ptr<UserLogin>& login,
                                                       const MessageExpansionMessage& msg,
                                                       const ConversationIdentifier& conversation,
                                                       bool notify);

// Each changes `target` in place and writes its map (to `db`); with `notify` the
// listener then gets the change and the message as it was before it.
asio::awaitable<Result<void>> handle_update(MessageBox& target, EngineContext& engine, DbOps db,
                                            const TextMap& entries, bool notify);
// The listener gets every listed key, also those the map did not hold.
asio::awaitable<Result<void>> handle_remove(MessageBox& target, EngineContext& engine, DbOps db,
                                            const std::vector<std::string>& keys, bool notify);
asio::awaitable<Result<void>> handle_remove_all(MessageBox& target, EngineContext& engine, DbOps db,
                                                bool notify);

// Writes the message's whole expansion map (every entry stamped now) and
// its expansion-supported flag to its row.
asio::awaitable<Result<void>> db_update(const MessageBox& message, EngineContext& engine,
                                        DbOps db);

}  // namespace message_expansion
}  // namespace vlim
