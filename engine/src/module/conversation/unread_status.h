#pragma once
// The unread state of a conversation, as this user's other devices report it.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

class EngineContext;
class UserLogin;

namespace conversation {

// This user has read the conversation up to send time `time` (ms): every
// counted received message up to it (bounded by the newest received one) is
// read, the unread and mention counts are recounted and the read time is
// stored. A time of 0 or less is InvalidArgumentTimestamp; the conversation
// is checked first. With `login`, in that login's database only
// (DbAgent::of).
boost::asio::awaitable<Result<void>> clear_messages_unread_status_by_send_time(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::int64_t time, std::shared_ptr<UserLogin> login = nullptr);

}  // namespace conversation
}  // namespace vlim
