/*
 * Sends one call entry and reports the outcome through the caller's callback, whether the request
 * succeeded or failed. Status and body are folded into a single result, which becomes either an
 * error or the echoed entry.
 */
#include "engine/src/vmsp/request/rtc/rtc_set_kv_signaling.h"

#include <string>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/vmsp/request/answer_body.h"

namespace vlim {

RtcSetKVSignalingRequest::RtcSetKVSignalingRequest(pb::PbRtcSetKVRequest body, Callback callback)
    : body_(std::make_unique<pb::PbRtcSetKVRequest>(std::move(body))),
      callback_(std::move(callback)) {}

RtcSetKVSignalingRequest::~RtcSetKVSignalingRequest() = default;

std::vector<std::uint8_t> RtcSetKVSignalingRequest::get_pb_data() const {
  // The builder sets both required fields: encoding cannot fail.
  return pb_encode(*body_).value_or(PbBytes{});
}

boost::asio::awaitable<void> RtcSetKVSignalingRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  // The engine serves only for logging here, so a null one skips the log line and the callback
  // still runs.
  if (engine) {
    log_description(
        *engine, LogLevel::Debug, "P-rtc_set_kv_signaling-S",
        "RtcSetKVSignalingRequest deal_with_response code:" + std::string(status.name()));
  }
  // Absent key or value read as empty texts.
  auto answer = read_answer<pb::PbRtcSetKVResponse>(status, body, PbRequired::Allow);
  // Moved to a local, so the member is spent: the completion may run only once per request.
  auto callback = std::move(callback_);
  if (!answer) {
    callback(std::unexpected(answer.error()));
  } else {
    callback(
        RtcKvInfo::new_(std::move(*answer->mutable_key()), std::move(*answer->mutable_value())));
  }
  // With nothing awaited above, this statement is what makes the function a coroutine.
  co_return;
}

}  // namespace vlim
