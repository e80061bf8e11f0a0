/*
 * Asks for call entries past a time mark and processes the answer in a fixed order: decode, move
 * the engine's mark, extract the entries, then call the listener. Each step depends on the one
 * before, and a failed status or unreadable body stops the chain before any engine state changes.
 */
#include "engine/src/vmsp/request/rtc/rtc_pull_message.h"

#include <string>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/vmsp/protobuf/call_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {

RtcPullMessageRequest::RtcPullMessageRequest(pb::PbRtcPullMessageRequest body)
    : body_(std::make_unique<pb::PbRtcPullMessageRequest>(std::move(body))) {}

// Defined here because the header only forward-declares the protobuf type, and unique_ptr needs
// the complete type to delete it.
RtcPullMessageRequest::~RtcPullMessageRequest() = default;

std::vector<std::uint8_t> RtcPullMessageRequest::get_pb_data() const {
  // The builder sets both required fields: encoding cannot fail.
  return pb_encode(*body_).value_or(PbBytes{});
}

boost::asio::awaitable<void> RtcPullMessageRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  constexpr std::string_view kTag = "P-rtc_pull_callinfo-S";
  // The mark and the listener went with the engine.
  if (!engine) co_return;
  log_description(*engine, LogLevel::Debug, kTag,
                  "RtcPullCallInfoRequest deal_with_response code:" + std::string(status.name()));
  if (status != EngineError::Success) co_return;
  // An absent max_time counts as 0.
  pb::PbRtcPullMessageResponse answer;
  // Leaving here keeps the mark where it was, so this failed answer does not skip any entries.
  if (!body || !pb_decode_into(*body, answer, PbRequired::Allow)) {
    log_description(*engine, LogLevel::Warn, kTag,
                    "RtcPullCallInfoRequest deal_with_response parse pb error");
    co_return;
  }
  // The mark is handled before the entries and the listener are looked at, so an answer that
  // reaches nobody still counts. With no listener set, its entries are dropped here and not kept
  // for one set later.
  raise_call_time_mark(engine->rtc_max_time, answer.max_time());
  auto entries = rtc_pull_entries(answer);
  log_description(
      *engine, LogLevel::Debug, kTag,
      "RtcPullCallInfoRequest deal_with_response infos size:" + std::to_string(entries.size()));
  if (entries.empty()) co_return;
  auto listener = co_await engine->status_manager().get_rtc_kv_signaling_listener_lock();
  if (*listener) (**listener)(std::move(entries));
}

}  // namespace vlim
