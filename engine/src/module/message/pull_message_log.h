#pragma once
// Records of the message operations shared by the pulls, the realtime push
// and the repost acknowledgement.

#include <cstdint>
#include <string_view>

namespace vlim {

class EngineContext;

namespace message {

// A stored pull time advanced: "key" is "send", "recv" or "broadcast".
void update_pull_message_log(const EngineContext& engine, std::string_view key, std::int64_t time);

}  // namespace message

}  // namespace vlim
