#pragma once
// The message pull of one joined chat room ("chrmPull" to the room id): the
// room's messages sent after a time. Its answer stores the storable ones,
// hands commands to the command handling, reports what was stored to the
// host, advances the room's pull time, pulls again at once when the server
// announced newer messages than the engine now holds, and arms the room's
// delayed pull. It reports through that state only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/vmsp/request/request.h"

namespace vlim {

class PullChatroomMessageRequest final : public Request {
 public:
  PullChatroomMessageRequest(std::string room_id, std::int64_t pull_time, std::int32_t count);

  [[nodiscard]] std::string_view get_method() const override { return "chrmPull"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return body_; }

  // Every answer first clears the room's pending mark. A refusal, a
  // time-out, an answer for a room that is no longer joined, or one without
  // a body that decodes changes nothing else.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

  [[nodiscard]] const std::string& room_id() const noexcept { return room_id_; }

 private:
  std::string room_id_;
  std::int64_t pull_time_;
  std::vector<std::uint8_t> body_;
};

}  // namespace vlim
