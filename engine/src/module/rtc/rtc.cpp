/*
 * Sends the host's call traffic over the engine's link. send_rtc_signaling and
 * rtc_set_kv_signaling turn a request away while the link is not Connected; send_rtc_heartbeat
 * hands its queries over without looking at the status. Packages come from the engine's shared
 * request_builder, and for signalling and heartbeats the package's cancel id is passed on, so that
 * the host can name it later to cancel_rtc_signaling. The callback travels inside the package, so
 * after the hand-over these functions no longer hold it.
 */
#include "engine/src/module/rtc/rtc.h"

#include <type_traits>

#include <boost/asio/post.hpp>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/package/publish.h"
#include "engine/src/vmsp/package/query.h"

namespace vlim::rtc {

namespace {

constexpr std::string_view kRtcTarget = "vlim::module::rtc";

// What a heartbeat waits for when the host gives no time-out.
constexpr std::uint32_t kDefaultHeartbeatSeconds = 30;

bool connected(ConnectionStatus status) {
  return status.kind() == ConnectionStatus::Kind::Connected;
}

// Hands a signalling package to the link; its cancel id.
template <class Package>
boost::asio::awaitable<std::uint64_t> hand_over(EngineContext& engine, Package package) {
  // Read before the branches below move the package away.
  const std::uint64_t cancel_id = package.cancel_id;
  // Chosen at compile time: a VmspQuery goes out as a query, and any other package type has to
  // suit send_publish.
  if constexpr (std::is_same_v<Package, VmspQuery>) {
    co_await engine.send_query(std::move(package));
  } else {
    co_await engine.send_publish(std::move(package));
  }
  co_return cancel_id;
}

}  // namespace

boost::asio::awaitable<std::uint64_t> send_rtc_signaling(
    EngineContext& engine, std::string room_id, std::string method_name, bool is_query,
    std::vector<std::uint8_t> body, std::int32_t timeout_seconds,
    SendRtcSignalingRequest::Callback callback, boost::asio::any_io_executor callback_executor) {
  // Moves the callback out of the parameter, so it may run once at most and each use must be
  // followed by a return. Posting makes the callback run from its own executor, not from inside
  // this coroutine.
  const auto refuse = [&](EngineError error) {
    boost::asio::post(callback_executor, [callback = std::move(callback), error]() mutable {
      callback(std::unexpected(error));
    });
  };
  // Must come before the cast to unsigned below, where -1 would turn into 4294967295 seconds.
  if (timeout_seconds <= 0) {
    refuse(EngineError::InvalidArgumentTimeoutSeconds);
    co_return 0;
  }
  // Refused before a cancel id is drawn: the command loop would refuse the
  // package anyway, after the host had been given an id for it.
  if (!rtc_signaling_fits(method_name, room_id, body.size())) {
    refuse(EngineError::MsgSizeOutOfLimit);
    co_return 0;
  }
  // The status may still change between this check and the hand-over; a failure after this point
  // reaches the host through the package's own callback.
  if (!connected(co_await engine.get_connection_status())) {
    refuse(EngineError::ConnectionClosed);
    co_return 0;
  }
  const auto seconds = static_cast<std::uint32_t>(timeout_seconds);
  auto& builder = engine.request_builder;
  // The two builder calls cannot share one variable, since they give different package types;
  // hand_over is instantiated once for each.
  if (is_query) {
    co_return co_await hand_over(
        engine, builder.build_query_send_rtc_signaling(
                    std::move(room_id), std::move(method_name), std::move(body), seconds,
                    std::move(callback), std::move(callback_executor)));
  }
  co_return co_await hand_over(
      engine, builder.build_publish_send_rtc_signaling(
                  std::move(room_id), std::move(method_name), std::move(body), seconds,
                  std::move(callback), std::move(callback_executor)));
}

// A negative id is valid here: -1 stands for the unsigned cancel id 18446744073709551615.
void cancel_rtc_signaling(EngineContext& engine, const std::vector<std::int64_t>& cancel_ids) {
  for (const std::int64_t id : cancel_ids) {
    log_fields(engine, LogLevel::Info, "P-cancel_rtc_signaling-S", "cancel_id", {id});
    // The host holds cancel ids as signed values of the same bits.
    engine.request_builder.add_cancel_req(static_cast<std::uint64_t>(id));
  }
}

boost::asio::awaitable<void> rtc_set_kv_signaling(EngineContext& engine, std::string target_id,
                                                  std::string key, std::string value,
                                                  RtcSetKVSignalingRequest::Callback done) {
  // Here done runs inline, within this call, not posted to an executor as in send_rtc_signaling.
  if (!connected(co_await engine.get_connection_status())) {
    done(std::unexpected(record_error(kRtcTarget, EngineError::ConnectionClosed)));
    co_return;
  }
  co_await engine.send_query(engine.request_builder.build_rtc_set_kv_signaling(
      std::move(target_id), key, value, std::move(done)));
}

boost::asio::awaitable<void> send_rtc_heartbeat(EngineContext& engine,
                                                std::vector<std::string> room_ids,
                                                std::int32_t timeout_seconds) {
  const std::uint32_t seconds =
      timeout_seconds < 1 ? kDefaultHeartbeatSeconds : static_cast<std::uint32_t>(timeout_seconds);
  // The room id is passed to the builder without a move, because the log line and the listener
  // below still need it.
  for (auto& room_id : room_ids) {
    auto query = engine.request_builder.build_rtc_heartbeat(room_id, seconds);
    const auto cancel_id = static_cast<std::int64_t>(query.cancel_id);
    co_await engine.send_query(std::move(query));
    // Looked up afresh for each room, so a listener set or cleared between two rooms counts from
    // the next one on.
    auto listener = co_await engine.status_manager().get_rtc_heartbeat_send_listener_lock();
    // The heartbeat is already with the link at this point; without a listener only the log line
    // and the notice are left out.
    if (!*listener) continue;
    log_fields(engine, LogLevel::Info, "P-send_rtc_heartbeat-S", "room_id|cancel_id",
               {room_id, cancel_id});
    (**listener)(std::move(room_id), cancel_id);
  }
}

}  // namespace vlim::rtc
