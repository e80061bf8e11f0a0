#pragma once
// The server's answer to a Connect, decoded: its layout depends on the
// protocol version of the Connect (4, or 3 for any other value).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/src/vmsp/vmsp_def.h"

namespace vlim {

class EngineContext;

struct ConnectResponse {
  std::optional<std::string> user_id;      // the user the server logged in
  std::optional<std::string> second_text;  // decoded, not used
  std::int64_t connect_time = 0;           // ms since the epoch; 0 when absent
  ConnectAckCode code = ConnectAckCode::NotSupportedYet;
  std::uint16_t last_message_id = 0;  // seed of the link's message ids; 0 when absent

  // None for a payload shorter than its code, or one that ends inside a
  // field it announces. Only the code is read when it is not Success.
  [[nodiscard]] static std::optional<ConnectResponse> from_pb_data(
      const EngineContext& engine, std::uint8_t protocol_version,
      std::span<const std::uint8_t> payload);
};

}  // namespace vlim
