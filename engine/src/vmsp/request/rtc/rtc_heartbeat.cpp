/*
 * Pings a call room and turns the answer into at most one listener call. The request keeps the
 * cancel id it was built with, because completion has to release that id in the engine's request
 * factory. After the release, completion is a chain of early exits (failed status, no listener,
 * unreadable body), and the listener runs only past all of them.
 */
#include "engine/src/vmsp/request/rtc/rtc_heartbeat.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/vmsp/protobuf/call_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {

RtcHeartbeatRequest::RtcHeartbeatRequest(std::string room_id, std::uint64_t cancel_id)
    : room_id_(std::move(room_id)), cancel_id_(cancel_id) {}

// The body carries neither id: the room travels as the package's target. A failed encoding would
// yield an empty body, not an error.
std::vector<std::uint8_t> RtcHeartbeatRequest::get_pb_data() const {
  return pb_encode(make_rtc_heartbeat_body()).value_or(PbBytes{});
}

boost::asio::awaitable<void> RtcHeartbeatRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  // Its only reader, the host's listener, went with the engine.
  if (!engine) co_return;
  // Whatever the outcome, nothing is left to cancel.
  engine->request_builder.release_cancel_id(cancel_id_);
  log_fields(*engine, LogLevel::Debug, "P-rtc_heartbeat-S", "code|room_id|cancel_id|description",
             {status.name(), room_id_, cancel_id_, "RtcHeartbeatRequest deal_with_response."});
  if (status != EngineError::Success) co_return;
  // The awaited handle stays in scope until the coroutine ends, so the listener is called while it
  // is held.
  auto listener = co_await engine->status_manager().get_rtc_heartbeat_send_result_listener_lock();
  if (!*listener) co_return;
  pb::PbRtcHeartbeatResponse answer;
  // Testing the optional first keeps `*body` from being read when the answer had none.
  if (!body || !pb_decode_into(*body, answer, PbRequired::Allow)) {
    log_description(*engine, LogLevel::Warn, "P-rtc_heartbeat-S",
                    "RtcHeartbeatRequest deal_with_response parse pb error");
    co_return;
  }
  const std::int64_t version = answer.version();
  log_fields(*engine, LogLevel::Debug, "P-rtc_heartbeat-S", "version|description",
             {version, "RtcHeartbeatRequest deal_with_response"});
  // The host sees cancel ids as signed 64-bit values.
  (**listener)(EngineError::Success, room_id_, static_cast<std::int64_t>(cancel_id_), version);
}

}  // namespace vlim
