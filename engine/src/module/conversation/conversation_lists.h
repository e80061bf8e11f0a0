#pragma once
// The host's reads and removals of stored conversations: one by its key, a
// page of the conversations of some types, those with unread messages, the
// conversations found by a keyword in their messages, and the removal of
// conversations on the server and then locally. Each checks its arguments
// first, in a fixed order; a failed check is written to the developer log,
// changes nothing and is the result.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class EngineContext;

namespace conversation {

// Limits of the list arguments.
inline constexpr std::size_t kMaxListTypes = 100;
inline constexpr std::size_t kMaxMuteLevels = 20;
inline constexpr std::uint64_t kMaxPageSize = 1000;
inline constexpr std::size_t kMaxClearTypes = 300;
inline constexpr std::size_t kMaxRemovals = 20;
inline constexpr std::size_t kMaxKeywordScalars = 256;
inline constexpr std::size_t kMaxObjectNames = 300;

using Conversations = std::vector<Conversation>;

// The stored conversation of that key with its latest message; none when
// no record is stored.
boost::asio::awaitable<Result<std::optional<Conversation>>> get_local_conversation(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id);

// One page of the stored conversations of `conv_types`: with `top_priority`
// pinned ones first, then newest first. `timestamp` is the last time of the
// previous page's last conversation (0 or none for the first page); the
// pinned state of the conversation at that time decides whether pinned
// ones are still due. `count` 0 gives an empty page.
boost::asio::awaitable<Result<Conversations>> get_local_conversations_by_types(
    std::shared_ptr<EngineContext> engine, std::vector<ConversationType> conv_types,
    std::optional<std::string> channel_id, bool top_priority, std::optional<std::int64_t> timestamp,
    std::optional<std::uint64_t> count, std::optional<bool> is_pinned,
    std::vector<PushNotificationMuteLevel> levels);

// Every stored Private, Group or System conversation of `conv_types` with
// unread messages, pinned first, then newest first.
boost::asio::awaitable<Result<Conversations>> get_local_unread_conversation(
    std::shared_ptr<EngineContext> engine, std::vector<ConversationType> conv_types);

// Deletes every stored conversation of `conv_types` with all its messages,
// locally only; the number of conversation records deleted.
boost::asio::awaitable<Result<std::uint64_t>> clear_local_conversations(
    std::shared_ptr<EngineContext> engine, std::vector<ConversationType> conv_types);

// The removal's outcome: the number of conversation records deleted
// locally once the server removed the conversations, or the error.
using RemovalCallback = UniqueFunction<void(Result<std::uint64_t>)>;

// Asks the server to remove `ids` ("delRelationBatch") and returns once the
// query is handed over; its answer removes the stored records (messages
// stay, read but for chat rooms) and calls `done`. A failed check or a link
// that is not Connected calls `done` at once and sends nothing.
boost::asio::awaitable<void> remove_conversations(std::shared_ptr<EngineContext> engine,
                                                  std::vector<ConversationIdentifier> ids,
                                                  RemovalCallback done);

// The stored conversations of `conv_types` in channel `channel_id` whose
// messages (of `object_names`, any when empty) hold `keyword` literally,
// each with its match of the largest id as latest message and the number
// of matches,
// the conversation with the latest matching message first.
boost::asio::awaitable<Result<Conversations>> search_local_conversations(
    std::shared_ptr<EngineContext> engine, std::vector<ConversationType> conv_types,
    std::string channel_id, std::vector<std::string> object_names, std::string keyword);

}  // namespace conversation
}  // namespace vlim
