#pragma once
// Checks of a conversation identifier before an operation acts on it. They
// change nothing; a failure is written to the developer log and returned.

#include <initializer_list>
#include <string_view>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim::param_checker {

// The most bytes a target id may have (at least one), and a channel id.
inline constexpr std::size_t kMaxTargetIdLen = 64;
inline constexpr std::size_t kMaxChannelIdLen = 20;

// In this order: a type outside the known ones, or one of `refused_types`,
// gives InvalidArgumentConversationType; a target id of 0 or over 64 bytes
// InvalidArgumentTargetId; a channel id over 20 bytes InvalidArgumentChannelId.
// Lengths are UTF-8 bytes, not characters.
[[nodiscard]] Result<void> check_common_params(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id,
    std::initializer_list<ConversationType::Kind> refused_types = {});

}  // namespace vlim::param_checker
