#pragma once
// The upload-token query ("qnTkn"): the object store's credentials for one
// upload step, or the download authorisation of a private cloud's file. The
// answer is handed over unchanged; nothing is stored or logged, since every
// field of it is a credential.

#include <cstdint>
#include <memory>

#include "engine/src/network/http/uploader/upload_token_result.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
class PbGetUploadTokenRequest;
}

class GetUploadTokenRequest final : public Request {
 public:
  using Callback = UniqueFunction<void(Result<UploadTokenResult>)>;
  static constexpr std::string_view kTopic = "qnTkn";

  GetUploadTokenRequest(pb::PbGetUploadTokenRequest body, Callback callback);
  ~GetUploadTokenRequest() override;

  [[nodiscard]] std::string_view get_method() const override { return kTopic; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] bool answers_in_place() const override { return true; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  // A refusal, time-out or lost link gives its status; a successful answer
  // without a body that decodes (time and token are required) gives
  // NetDataParserFailed; otherwise the answer's fields.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::unique_ptr<pb::PbGetUploadTokenRequest> body_;
  Callback callback_;
};

}  // namespace vlim
