/*
 * Checks whether a signalling message can be framed, and passes the outcome of a sent one back to
 * the host. The request keeps the texts and bytes it was built with. Its answer handler gives up
 * the cancel id, folds status and body into one result, and posts the callback to the host's
 * executor.
 */
#include "engine/src/vmsp/request/rtc/send_rtc_signaling.h"

#include <limits>

#include <boost/asio/post.hpp>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/vmsp/package/digest.h"
#include "engine/src/vmsp/vmsp_codec.h"

namespace vlim {

bool rtc_signaling_fits(std::string_view method, std::string_view room_id,
                        std::size_t body_size) noexcept {
  constexpr std::size_t kMaxText = std::numeric_limits<std::uint16_t>::max();
  if (method.size() > kMaxText || room_id.size() > kMaxText) return false;
  // Digest, two length-prefixed texts and the message id.
  const std::size_t fixed = kVmspDigestSize + 2 + method.size() + 2 + room_id.size() + 2;
  // Subtracting from the limit keeps a huge body_size from wrapping, as a sum could. With both
  // texts capped, fixed is at most kVmspDigestSize + 131,076, which the limit must exceed.
  return body_size <= kMaxRemainingLength - fixed;
}

SendRtcSignalingRequest::SendRtcSignalingRequest(std::string room_id, std::string method_name,
                                                 std::vector<std::uint8_t> body,
                                                 std::uint64_t cancel_id, Callback callback,
                                                 boost::asio::any_io_executor callback_executor)
    : room_id_(std::move(room_id)),
      method_name_(std::move(method_name)),
      body_(std::move(body)),
      cancel_id_(cancel_id),
      callback_(std::move(callback)),
      callback_executor_(std::move(callback_executor)) {}

boost::asio::awaitable<void> SendRtcSignalingRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  if (engine) {
    // Whatever the outcome, nothing is left to cancel.
    engine->request_builder.release_cancel_id(cancel_id_);
    log_fields(*engine, LogLevel::Debug, "P-send_rtc_signaling-S",
               "code|room_id|method_name|cancel_id|description",
               {status.name(), room_id_, method_name_, cancel_id_,
                "SendRtcSignalingRequest deal_with_response"});
  }
  // Stays the error unless the status is Success; a success without a body becomes an empty
  // vector, not an error.
  Result<std::vector<std::uint8_t>> result = std::unexpected(status);
  if (status == EngineError::Success)
    result = body ? std::move(*body) : std::vector<std::uint8_t>{};
  // The job owns both callback and result, so it does not need this request to be alive. callback_
  // is given up here, so this must run once per request.
  boost::asio::post(callback_executor_,
                    [callback = std::move(callback_), result = std::move(result)]() mutable {
                      callback(std::move(result));
                    });
  co_return;
}

}  // namespace vlim
