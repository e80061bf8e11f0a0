#pragma once
// A received command acts only on messages of its own conversation: the test
// its handlers share.

#include <string_view>

#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

// Whether `message` belongs to the conversation named by the three.
[[nodiscard]] inline bool is_in_conversation(const MessageBox& message,
                                             const ConversationType& type,
                                             std::string_view target_id,
                                             std::string_view channel_id) noexcept {
  return message.conv_type == type && message.target_id == target_id &&
         message.channel_id == channel_id;
}

}  // namespace vlim
