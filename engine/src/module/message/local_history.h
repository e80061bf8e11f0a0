#pragma once
// Pages of one conversation's stored history, read without the server:
// around a send time, around a stored message, or by senders. Each checks
// its arguments first (the first failure written to the developer log and
// given back), then reads through the database agent; the database
// filters, orders and limits, and the page is handed over as read.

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

// The most object names a page around a time filters by.
inline constexpr std::size_t kMaxHistoryObjectNames = 300;
// A senders' page: its size when none is asked for, and its largest.
inline constexpr std::uint64_t kDefaultSendersPageCount = 100;
inline constexpr std::uint64_t kMaxSendersPageCount = 100;
// The most bytes of a sender id.
inline constexpr std::size_t kMaxSenderIdLen = 64;

using Messages = std::vector<MessageBox>;

// The conversation's messages around `send_time` (0: after the newest):
// up to `before_count` sent before it, at most one sent at it and up to
// `after_count` sent after it, oldest first; only the kinds named in
// `object_names` when it is not empty. Refused: the conversation check,
// a negative send time (InvalidArgumentTimestamp), more than
// kMaxHistoryObjectNames names (InvalidArgumentObjectNameVec).
boost::asio::awaitable<Result<Messages>> get_local_history_messages_by_time(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::vector<std::string> object_names, std::int64_t send_time,
    std::uint32_t before_count, std::uint32_t after_count);

// The messages of the senders `sender_ids` (empty texts and repeats left
// out) in the conversation, from `start_time` (0: from the oldest or the
// newest end) in the order asked for, at most `count` of them (0 stands
// for kDefaultSendersPageCount). Refused: the conversation check, a
// negative start time (InvalidArgumentTimestamp), a count above
// kMaxSendersPageCount (InvalidArgumentCount), no sender left or one over
// kMaxSenderIdLen bytes (InvalidArgumentSenderId).
boost::asio::awaitable<Result<Messages>> get_local_history_messages_by_senders(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::vector<std::string> sender_ids,
    std::vector<std::string> object_names, std::uint64_t count, std::int64_t start_time,
    bool ascending);

// The page around the send time of the stored message `msg_id`, as by time;
// empty when no message has that id or it belongs to another conversation.
// Refused: the conversation check, both counts 0 (InvalidArgumentCount),
// an id below 1 (InvalidArgumentMessageId).
boost::asio::awaitable<Result<Messages>> get_local_history_messages_by_id(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::vector<std::string> object_names, std::int64_t msg_id,
    std::uint32_t before_count, std::uint32_t after_count);

// The non-empty texts of `texts`, each once, in the order first given.
[[nodiscard]] std::vector<std::string> distinct_non_empty(std::vector<std::string> texts);

// The server uids of `messages` in order, joined by ","; a message without
// one adds an empty piece.
[[nodiscard]] std::string joined_uids(const Messages& messages);

}  // namespace message
}  // namespace vlim
