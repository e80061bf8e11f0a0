#pragma once
// Writing the stored messages on the host's behalf, without the server:
// inserting messages that did not come through the engine, rewriting one
// message's statuses, content or extra text, and deleting a conversation's
// messages (after stopping their downloads) or its history up to a time.
// Each checks its arguments before anything is written; the first failure
// is written to the developer log and given back.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

class EngineContext;
struct MessageBox;

namespace message {

// The most messages one list insert stores.
inline constexpr std::size_t kMaxInsertMessages = 500;
// The most bytes of an inserted message's sender id (at least one).
inline constexpr std::size_t kMaxInsertSenderIdLen = 64;

// Stores copies of `messages` (the copy a local insert stores) in one
// transaction, as DbOps::insert_local_messages does: each in the conversation
// it names, the same message again as its stored row, another one in a row
// of its own (without a uid another message holds); the conversations come
// up to date, a received message counting as unread only when its kind
// counts and it is not read. Refused before anything is stored: not 1 to
// kMaxInsertMessages messages (InvalidArgumentCount); then, message by
// message, a type that is unknown, UltraGroup or Chatroom, or a bad target
// or channel id (the conversation check), a sender id of 0 or more than
// kMaxInsertSenderIdLen bytes (InvalidArgumentSenderId).
boost::asio::awaitable<Result<void>> insert_local_messages(std::shared_ptr<EngineContext> engine,
                                                           std::vector<MessageBox> messages);

// Stores the copy of `message` with the same checks and the same rule. Gives
// its row as stored (the stored message's own when it is the same message
// again), or the copy with id 0 for a kind that is not stored.
boost::asio::awaitable<Result<MessageBox>> insert_local_message(
    std::shared_ptr<EngineContext> engine, MessageBox message);

// The four rewrites of the stored message `message_id`. A negative id is
// InvalidArgumentMessageId; an id without a row changes no message and
// succeeds. SENDING records the id among the sends under way, any other
// status takes it out.
boost::asio::awaitable<Result<void>> set_message_sent_status(std::shared_ptr<EngineContext> engine,
                                                             std::int64_t message_id,
                                                             SentStatus status);
boost::asio::awaitable<Result<void>> set_message_received_status(
    std::shared_ptr<EngineContext> engine, std::int64_t message_id, ReceivedStatus status);
// The content text and object name stored as given (neither read nor looked
// up), refused when empty: InvalidArgumentMessageContent, then
// InvalidArgumentObjectNameVec. The search text may be empty.
boost::asio::awaitable<Result<void>> set_message_content(std::shared_ptr<EngineContext> engine,
                                                         std::int64_t message_id,
                                                         std::string content,
                                                         std::string object_name,
                                                         std::string search_text);
boost::asio::awaitable<Result<void>> set_message_extra(std::shared_ptr<EngineContext> engine,
                                                       std::int64_t message_id, std::string extra);

// Deletes every stored message of the conversation (the conversation's row
// stays), then stops the media downloads of those messages and removes what
// interrupted ones left, as the delete by ids does. Chatroom is refused with
// the conversation check.
boost::asio::awaitable<Result<void>> delete_local_messages(std::shared_ptr<EngineContext> engine,
                                                           ConversationType conv_type,
                                                           std::string target_id,
                                                           std::string channel_id);

// Deletes the conversation's messages sent at or before `le_send_time`
// (all of them for 0), with their downloads as the delete of a
// conversation's messages; a negative time is InvalidArgumentTimestamp.
boost::asio::awaitable<Result<void>> clean_local_history_messages(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::int64_t le_send_time);

// "is_read=true, is_listened=false, …": the received status as the call
// records write it.
[[nodiscard]] std::string received_status_text(const ReceivedStatus& status);

}  // namespace message
}  // namespace vlim
