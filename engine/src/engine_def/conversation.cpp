#include "engine/src/engine_def/conversation.h"

#include <functional>
#include <string_view>

namespace vlim {

std::size_t ConversationIdentifierHash::operator()(
    const ConversationIdentifier& id) const noexcept {
  std::size_t h = std::hash<std::int32_t>{}(id.conv_type.to_i32());
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string_view>{}(id.target_id));
  mix(std::hash<std::string_view>{}(id.channel_id));
  return h;
}

}  // namespace vlim
