#pragma once
// Call signalling on a topic the host names: the host's bytes go out as they
// are, as a query or as a publish, and the answer's bytes come back to the
// host. The host may cancel it by its cancel id until it is written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

// Whether a signalling package of these parts can be framed: the method name
// and the room id each fit a wire string (65,535 bytes) and the payload fits
// a frame. The command loop refuses any other with MsgSizeOutOfLimit; this
// lets a caller refuse before it hands out a cancel id.
[[nodiscard]] bool rtc_signaling_fits(std::string_view method, std::string_view room_id,
                                      std::size_t body_size) noexcept;

class SendRtcSignalingRequest final : public Request {
 public:
  // The answer's bytes (empty when it has none), or the error.
  using Callback = UniqueFunction<void(Result<std::vector<std::uint8_t>>)>;

  // `callback` runs as one job on `callback_executor`, never in the answer
  // task.
  SendRtcSignalingRequest(std::string room_id, std::string method_name,
                          std::vector<std::uint8_t> body, std::uint64_t cancel_id,
                          Callback callback, boost::asio::any_io_executor callback_executor);

  [[nodiscard]] std::string_view get_method() const override { return method_name_; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] bool answers_in_place() const override { return true; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return body_; }
  [[nodiscard]] std::uint64_t cancel_id() const noexcept { return cancel_id_; }

  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::string room_id_;
  std::string method_name_;
  std::vector<std::uint8_t> body_;
  std::uint64_t cancel_id_;
  Callback callback_;
  boost::asio::any_io_executor callback_executor_;
};

}  // namespace vlim
