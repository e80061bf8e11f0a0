#pragma once
// The first steps of every answer handler that expects a body: a refusal, a
// time-out or a lost link passes its status on; a successful answer without
// a body, or with one that does not decode, is NetDataParserFailed.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {

class EngineContext;

// What a handler without a body to read passes on before it touches the
// engine: the answer's own failure, or ConnectionClosed once the engine is
// gone; none for a success it can apply.
[[nodiscard]] std::optional<EngineError> answer_error(EngineError status,
                                                      const std::shared_ptr<EngineContext>& engine);

// Decodes `body` into `out` when `status` is Success. `required` Allow reads
// answers whose absent fields count as 0 or empty.
[[nodiscard]] Result<void> read_answer_body(EngineError status,
                                            const std::optional<std::vector<std::uint8_t>>& body,
                                            google::protobuf::Message& out,
                                            PbRequired required = PbRequired::Refuse);

template <class M>
[[nodiscard]] Result<M> read_answer(EngineError status,
                                    const std::optional<std::vector<std::uint8_t>>& body,
                                    PbRequired required = PbRequired::Refuse) {
  M message;
  if (auto ok = read_answer_body(status, body, message, required); !ok) {
    return std::unexpected(ok.error());
  }
  return message;
}

}  // namespace vlim
