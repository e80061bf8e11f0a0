#pragma once
// The conversations of a request as the body builders take them.

#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/vmsp/protobuf/conversation_bodies.h"

namespace vlim {

[[nodiscard]] inline std::vector<ConversationRef> conversation_refs(
    const std::vector<ConversationIdentifier>& ids) {
  std::vector<ConversationRef> refs;
  refs.reserve(ids.size());
  for (const auto& id : ids) refs.push_back({id.conv_type, id.target_id, id.channel_id});
  return refs;
}

}  // namespace vlim
