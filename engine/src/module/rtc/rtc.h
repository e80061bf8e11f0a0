#pragma once
// The host's call component on the engine's link: opaque signalling on
// topics the host names (as a query or a publish) that it may cancel until
// written, call key/value entries, and room heartbeats whose outcomes reach
// the heartbeat listeners.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/src/vmsp/request/rtc/rtc_set_kv_signaling.h"
#include "engine/src/vmsp/request/rtc/send_rtc_signaling.h"

namespace vlim {

class EngineContext;

namespace rtc {

// Hands `body` to the link on the topic `method_name` to `room_id`, as a
// query when `is_query`, else as a publish, with a time-out of
// `timeout_seconds`; the cancel id of the package, or 0 when nothing was
// sent. `callback` runs once on `callback_executor`: with the answer's
// bytes, or an error: InvalidArgumentTimeoutSeconds for a time-out below 1,
// MsgSizeOutOfLimit for a package that cannot be framed, ConnectionClosed
// when not Connected (these three before a cancel id is drawn), or what the
// link reports.
boost::asio::awaitable<std::uint64_t> send_rtc_signaling(
    EngineContext& engine, std::string room_id, std::string method_name, bool is_query,
    std::vector<std::uint8_t> body, std::int32_t timeout_seconds,
    SendRtcSignalingRequest::Callback callback, boost::asio::any_io_executor callback_executor);

// Marks each id (but 0) as cancelled, one record per id; an id that can no
// longer be cancelled is ignored (RequestBuilder::add_cancel_req).
void cancel_rtc_signaling(EngineContext& engine, const std::vector<std::int64_t>& cancel_ids);

// Sets the call entry `key` to `value` on `target_id`; `done` hears the
// server's entry or the error once (ConnectionClosed before this returns
// when not Connected).
boost::asio::awaitable<void> rtc_set_kv_signaling(EngineContext& engine, std::string target_id,
                                                  std::string key, std::string value,
                                                  RtcSetKVSignalingRequest::Callback done);

// One heartbeat per room, in order, each handed to the link before the
// next, with `timeout_seconds` (30 when below 1) and a fresh cancel id; the
// heartbeat-sent listener hears each room and its cancel id on this thread.
boost::asio::awaitable<void> send_rtc_heartbeat(EngineContext& engine,
                                                std::vector<std::string> room_ids,
                                                std::int32_t timeout_seconds);

}  // namespace rtc
}  // namespace vlim
