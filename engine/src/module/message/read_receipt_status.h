#pragma once
// The look-ups of one stored message, by its server uid or its local id, and
// the marking of this user's sent messages as read by the peer, which the
// received read receipts use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

class EngineContext;
class UserLogin;
struct MessageBox;

namespace message {

// The stored message with server uid `msg_uid`, or none (a success: the
// caller decides what its absence means). An empty uid is
// InvalidArgumentMessageUid. With `login`, in that login's database only
// (DbAgent::of).
boost::asio::awaitable<Result<std::optional<MessageBox>>> get_local_message_by_uid(
    std::shared_ptr<EngineContext> engine, std::string msg_uid,
    std::shared_ptr<UserLogin> login = nullptr);

// The stored message with local id `message_id`, or none. An id below 1 is
// InvalidArgumentMessageId, given without a database access.
boost::asio::awaitable<Result<std::optional<MessageBox>>> get_local_message_by_id(
    std::shared_ptr<EngineContext> engine, std::int64_t message_id);

// The peer has read this user's messages of the conversation sent up to
// `time` (ms): they become READ, bounded by the newest stored message, and
// the conversation's receipt time follows. A time below 0 is
// InvalidArgumentTimestamp; the conversation is checked first. With
// `login`, in that login's database only.
boost::asio::awaitable<Result<void>> update_message_read_receipt_status(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::int64_t time, std::shared_ptr<UserLogin> login = nullptr);

}  // namespace message
}  // namespace vlim
