#pragma once
// "rtcPing": the heartbeat of one call room. Its outcome goes to the host's
// heartbeat-result listener, and only when the server accepted it.

#include <cstdint>
#include <string>

#include "engine/src/vmsp/request/request.h"

namespace vlim {

class RtcHeartbeatRequest final : public Request {
 public:
  static constexpr std::string_view kTopic = "rtcPing";

  RtcHeartbeatRequest(std::string room_id, std::uint64_t cancel_id);

  [[nodiscard]] std::string_view get_method() const override { return kTopic; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;
  [[nodiscard]] std::uint64_t cancel_id() const noexcept { return cancel_id_; }

  // A success tells the listener (Success, room id, cancel id, the answer's
  // version, 0 when absent); the body is read only when a listener is set.
  // A refusal, time-out, cancel or lost link, and a success whose body does
  // not decode, are only recorded.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::string room_id_;
  std::uint64_t cancel_id_;
};

}  // namespace vlim
