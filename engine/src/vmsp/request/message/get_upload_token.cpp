/*
 * Encodes a prepared token request and turns its answer into an `UploadTokenResult` or an error.
 * The decoded answer lives only inside the handler, and its contents leave through the callback
 * alone.
 */
#include "engine/src/vmsp/request/message/get_upload_token.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/request/answer_body.h"

namespace vlim {

GetUploadTokenRequest::GetUploadTokenRequest(pb::PbGetUploadTokenRequest body, Callback callback)
    : body_(std::make_unique<pb::PbGetUploadTokenRequest>(std::move(body))),
      callback_(std::move(callback)) {}

GetUploadTokenRequest::~GetUploadTokenRequest() = default;

std::vector<std::uint8_t> GetUploadTokenRequest::get_pb_data() const {
  // The builder always sets the required file type: encoding cannot fail.
  return pb_encode(*body_).value_or(PbBytes{});
}

boost::asio::awaitable<void> GetUploadTokenRequest::deal_with_response(
    std::shared_ptr<EngineContext>, EngineError status, std::int64_t, std::vector<std::uint8_t>,
    std::optional<std::vector<std::uint8_t>> body) {
  // Decoded without the leniency for absent required fields that the quiet-hours query asks for.
  auto answer = read_answer<pb::PbGetUploadTokenResponse>(status, body);
  auto callback = std::move(callback_);
  if (!answer) {
    callback(std::unexpected(answer.error()));
  } else {
    // The answer is given up to the conversion, so nothing may read it after this call.
    callback(UploadTokenResult::from(std::move(*answer)));
  }
  co_return;
}

}  // namespace vlim
