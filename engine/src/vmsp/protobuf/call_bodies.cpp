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

pb::PbRtcPullMessageRequest make_rtc_pull_message_body(std::string_view sdk_version) {
  pb::PbRtcPullMessageRequest body;
  body.set_max_time(0);
  body.set_version(std::string(sdk_version));
  return body;
}

MessageExpansionKvInfo rtc_pub_call_entry(const pb::PbRtcPubCall& push) {
  return {push.key(), push.value()};
}

std::vector<MessageExpansionKvInfo> rtc_pull_entries(const pb::PbRtcPullMessageResponse& answer) {
  std::vector<MessageExpansionKvInfo> out;
  out.reserve(static_cast<std::size_t>(answer.values_size()));
  for (const auto& entry : answer.values()) out.emplace_back(entry.key(), entry.value());
  return out;
}

}  // namespace vlim
