#pragma once
// "pullKvMsg": the call key/value entries newer than a time mark. The answer
// raises the engine's call-entry mark and hands the entries to the host's
// key/value signalling listener.

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
class PbRtcPullMessageRequest;
}

class RtcPullMessageRequest final : public Request {
 public:
  static constexpr std::string_view kTopic = "pullKvMsg";

  explicit RtcPullMessageRequest(pb::PbRtcPullMessageRequest body);
  ~RtcPullMessageRequest() override;

  [[nodiscard]] std::string_view get_method() const override { return kTopic; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  // Failures are only recorded; an answer without entries raises the mark
  // and tells no listener.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::unique_ptr<pb::PbRtcPullMessageRequest> body_;
};

}  // namespace vlim
