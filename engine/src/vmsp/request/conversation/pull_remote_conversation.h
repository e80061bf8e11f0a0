#pragma once
// The remote conversation list ("qrySessions"), pulled after a connect: every
// conversation the server names gets its row, and its latest message, when
// the server sends one, is stored as a received message and becomes the
// row's latest. Its answer always starts the user-settings pull first. It
// reports through the stored state only.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
class PbPullRemoteConversationsRequest;
}

class PullRemoteConversationRequest final : public Request {
 public:
  explicit PullRemoteConversationRequest(const pb::PbPullRemoteConversationsRequest& body);

  [[nodiscard]] std::string_view get_method() const override { return "qrySessions"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return body_; }

  // Sends the user-settings pull (updating the offline state) whatever the
  // answer. A refusal, time-out, lost link, or a body that is missing or
  // does not decode changes nothing more. Otherwise the records are applied
  // in answer order, one statement at a time; a failed statement affects
  // only its own step.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::vector<std::uint8_t> body_;
};

}  // namespace vlim
