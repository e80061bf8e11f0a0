/*
 * Settles what an answer comes to before its handler acts: one function decodes the body, the
 * other checks that the engine is still there, and in both a failure status wins over any other
 * error.
 */
#include "engine/src/vmsp/request/answer_body.h"

namespace vlim {

Result<void> read_answer_body(EngineError status,
                              const std::optional<std::vector<std::uint8_t>>& body,
                              google::protobuf::Message& out, PbRequired required) {
  if (status != EngineError::Success) return std::unexpected(status);
  // A missing body is tested first, because dereferencing an empty optional is undefined.
  if (!body || !pb_decode_into(*body, out, required)) {
    return std::unexpected(EngineError::NetDataParserFailed);
  }
  return {};
}

std::optional<EngineError> answer_error(EngineError status,
                                        const std::shared_ptr<EngineContext>& engine) {
  if (status != EngineError::Success) return status;
  if (!engine) return EngineError::ConnectionClosed;
  return std::nullopt;
}

}  // namespace vlim
