#include "engine/src/module/conversation/conversations_from_table.h"

#include "engine/src/engine_def/conversation.h"
#include "engine/src/storage/sqldb/models.h"

namespace vlim::conversation {

std::vector<Conversation> conversations_from_table(const EngineContext& engine,
                                                   std::vector<ConversationEntry> rows) {
  std::vector<Conversation> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(Conversation::from_db(engine, row.conversation, row.latest_message, 0));
  }
  return out;
}

}  // namespace vlim::conversation
