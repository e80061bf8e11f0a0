#pragma once
// Conversation records from the rows the conversation queries give.

#include <vector>

namespace vlim {

class EngineContext;
struct Conversation;
struct ConversationEntry;

namespace conversation {

// One record per row, in row order, none dropped; each latest message is
// rebuilt through the engine's content types. A plain row carries no query
// value (0).
[[nodiscard]] std::vector<Conversation> conversations_from_table(
    const EngineContext& engine, std::vector<ConversationEntry> rows);

}  // namespace conversation
}  // namespace vlim
