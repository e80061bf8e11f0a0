#pragma once
// "reqCall": sets one call key/value entry on the server; the answer echoes
// the entry.

#include <cstdint>
#include <memory>

#include "engine/src/engine_def/kv_info.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
class PbRtcSetKVRequest;
}

class RtcSetKVSignalingRequest final : public Request {
 public:
  using Callback = UniqueFunction<void(Result<RtcKvInfo>)>;
  static constexpr std::string_view kTopic = "reqCall";

  RtcSetKVSignalingRequest(pb::PbRtcSetKVRequest body, Callback callback);
  ~RtcSetKVSignalingRequest() override;

  [[nodiscard]] std::string_view get_method() const override { return kTopic; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] bool answers_in_place() const override { return true; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  // A refusal, time-out or lost link gives its status; a successful answer
  // without a body that decodes gives NetDataParserFailed; otherwise its key
  // and value (empty when absent).
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::unique_ptr<pb::PbRtcSetKVRequest> body_;
  Callback callback_;
};

}  // namespace vlim
