#pragma once
// The conversation-status pull ("pullSeAtts"): every pin and no-disturb
// change made after the user's sync time, on any of the user's devices. The
// answer brings the local conversations up to date, then moves the sync time
// (which releases the pin and mute changes waiting for it) and tells the
// host's conversation-status listener. It reports through that state only.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
class PbPullConversationStatusResponse;
}

// One record per received status, in answer order.
[[nodiscard]] std::vector<ConversationStatusChangeItem> conversation_status_items(
    const pb::PbPullConversationStatusResponse& answer);

class PullConversationStatusRequest final : public Request {
 public:
  explicit PullConversationStatusRequest(std::int64_t sync_time);

  [[nodiscard]] std::string_view get_method() const override { return "pullSeAtts"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return body_; }

  // A refusal, a time-out, or an answer without a body that decodes changes
  // nothing. Otherwise the changes go to the database, then the answer's
  // sync time is stored as given, then the listener hears the changes when
  // there are any. Changes that cannot be stored end it there: the sync time
  // stays (the next pull brings them again), no waiting change is released
  // and the listener hears nothing. A sync time that cannot be stored is
  // logged and releases no waiting change.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::vector<std::uint8_t> body_;
};

}  // namespace vlim
