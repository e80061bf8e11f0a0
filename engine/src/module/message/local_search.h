#pragma once
// Searches of the stored messages, without the server: by keyword in one
// conversation (optionally limited to kinds, or to a time window with an
// offset), by sender, and by keyword across conversations. Each checks its
// arguments first (the first failure written to the developer log and given
// back), then reads through the database agent, which binds the keyword as
// a pattern that matches only itself.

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

// One conversation: the most messages asked for (0 asks for every match).
inline constexpr std::uint64_t kMaxSearchCount = 100;
// Across conversations: the count of 0 stands for the default; the most.
inline constexpr std::uint64_t kDefaultMultiSearchCount = 100;
inline constexpr std::uint64_t kMaxMultiSearchCount = 1000;
// The most characters of a keyword.
inline constexpr std::size_t kMaxKeywordChars = 256;
// The most object names a search filters by, and the most bytes of one
// across conversations.
inline constexpr std::size_t kMaxSearchObjectNames = 300;
inline constexpr std::size_t kMaxSearchObjectNameLen = 20;
// The most bytes of a sender's user id.
inline constexpr std::size_t kMaxSearchUserIdLen = 64;

using SearchResult = Result<std::vector<MessageBox>>;

// The conversation's messages whose search text holds `keyword` (1 to
// kMaxKeywordChars characters), sent before `start_time` when it is above
// 0, newest first, at most `count` (0: all). Refused, in this order: the
// conversation check, a count above kMaxSearchCount (InvalidArgumentCount),
// a negative start time (InvalidArgumentTimestamp), the keyword
// (InvalidArgumentKeyword).
boost::asio::awaitable<SearchResult> search_local_messages(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::string keyword, std::uint64_t count, std::int64_t start_time);

// The same, only the kinds named in `object_names` when it is not empty;
// more than kMaxSearchObjectNames names are InvalidArgumentObjectNameVec.
boost::asio::awaitable<SearchResult> search_local_messages_by_object_name(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::string keyword, std::vector<std::string> object_names,
    std::uint64_t count, std::int64_t start_time);

// The same, sent from `start_time` to `end_time` inclusive (a bound of 0 is
// none), the first `offset` matches passed over. After the start time:
// a negative end time or one below the start time
// (InvalidArgumentTimestamp); after the keyword: a negative offset
// (InvalidArgumentOffset).
boost::asio::awaitable<SearchResult> search_local_messages_by_time(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::string keyword, std::uint64_t count, std::int64_t start_time,
    std::int64_t end_time, std::int64_t offset);

// The conversation's messages sent by `user_id` (1 to kMaxSearchUserIdLen
// bytes, else InvalidParameterUserId), as the keyword search bounds them.
boost::asio::awaitable<SearchResult> search_local_messages_by_user_id(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::string user_id, std::uint64_t count, std::int64_t start_time);

// The messages of the types `conv_types` whose target id, channel id and
// object name are among the given ones (empty texts and repeats left out;
// an empty list takes all) and whose search text holds `keyword` (empty:
// any), from `start_time` in the order asked for, at most `count` (0 stands
// for kDefaultMultiSearchCount). Refused, in this order: no type or an
// unknown one (InvalidArgumentConversationTypeVec), a target id over 64
// bytes (InvalidArgumentTargetId), a channel id over 20 bytes or an object
// name over kMaxSearchObjectNameLen bytes (InvalidArgumentChannelId), a
// negative start time (InvalidArgumentTimestamp), a count above
// kMaxMultiSearchCount (InvalidArgumentCount), a keyword over
// kMaxKeywordChars characters (InvalidArgumentKeyword).
boost::asio::awaitable<SearchResult> search_local_messages_by_multiple_conversations(
    std::shared_ptr<EngineContext> engine, std::vector<ConversationType> conv_types,
    std::vector<std::string> target_ids, std::vector<std::string> channel_ids,
    std::vector<std::string> object_names, std::string keyword, std::uint64_t count,
    std::int64_t start_time, bool ascending);

}  // namespace message
}  // namespace vlim
