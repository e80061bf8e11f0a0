#pragma once
// Bodies of call signalling: room heartbeats, key/value signalling and the
// pull of pending call key/value entries.

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_def/kv_info.h"

namespace vlim {

[[nodiscard]] pb::PbRtcHeartbeatRequest make_rtc_heartbeat_body();
[[nodiscard]] pb::PbRtcSetKVRequest make_rtc_set_kv_body(std::string_view key,
                                                         std::string_view value);
// The entries newer than `max_time` (the post-connect pull sends 0).
[[nodiscard]] pb::PbRtcPullMessageRequest make_rtc_pull_message_body(std::int64_t max_time,
                                                                     std::string_view sdk_version);

// The call-entry time mark after a decoded push or pull answer.
[[nodiscard]] constexpr std::int64_t raise_call_time_mark(std::int64_t mark,
                                                          std::int64_t max_time) noexcept {
  return max_time > mark ? max_time : mark;
}
// The same on the engine's shared mark: a compare-exchange, since answers and
// pushes that raise it may be handled at the same time.
void raise_call_time_mark(std::atomic<std::int64_t>& mark, std::int64_t max_time) noexcept;

[[nodiscard]] RtcKvInfo rtc_pub_call_entry(const pb::PbRtcPubCall& push);
[[nodiscard]] std::vector<RtcKvInfo> rtc_pull_entries(const pb::PbRtcPullMessageResponse& answer);

}  // namespace vlim
