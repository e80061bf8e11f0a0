/*
 * Builds the request bodies of call signalling and turns pushed or pulled entries into
 * `RtcKvInfo`. The time that a pull request carries can come from a mark that is only ever raised.
 */
#include "engine/src/vmsp/protobuf/call_bodies.h"

#include <string>

namespace vlim {

pb::PbRtcHeartbeatRequest make_rtc_heartbeat_body() {
  pb::PbRtcHeartbeatRequest body;
  body.set_room_mode(0);
  return body;
}

pb::PbRtcSetKVRequest make_rtc_set_kv_body(std::string_view key, std::string_view value) {
  pb::PbRtcSetKVRequest body;
  body.set_key(std::string(key));
  body.set_value(std::string(value));
  return body;
}

pb::PbRtcPullMessageRequest make_rtc_pull_message_body(std::int64_t max_time,
                                                       std::string_view sdk_version) {
  pb::PbRtcPullMessageRequest body;
  body.set_max_time(max_time);
  body.set_version(std::string(sdk_version));
  return body;
}

void raise_call_time_mark(std::atomic<std::int64_t>& mark, std::int64_t max_time) noexcept {
  std::int64_t seen = mark.load();
  // A failed exchange reloads `seen`, so the comparison is repeated against the newer mark.
  // Raising 5 to 9 while another thread stores 12 fails, sees 12 and stops, leaving 12. A weak
  // exchange may also fail without cause, which the loop absorbs.
  while (max_time > seen && !mark.compare_exchange_weak(seen, max_time)) {
  }
}

RtcKvInfo rtc_pub_call_entry(const pb::PbRtcPubCall& push) {
  return RtcKvInfo::new_(push.key(), push.value());
}

std::vector<RtcKvInfo> rtc_pull_entries(const pb::PbRtcPullMessageResponse& answer) {
  std::vector<RtcKvInfo> out;
  out.reserve(static_cast<std::size_t>(answer.values_size()));
  for (const auto& entry : answer.values())
    out.push_back(RtcKvInfo::new_(entry.key(), entry.value()));
  return out;
}

}  // namespace vlim
