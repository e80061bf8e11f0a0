#pragma once
// The server's answer to a query.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/src/vmsp/vmsp_header.h"

namespace vlim {

struct VmspQueryAck {
  std::vector<std::uint8_t> body;  // the answer's Protocol Buffers bytes; may be empty
  std::int64_t time = 0;           // server time, milliseconds (whole seconds)
  VmspHeader header = VmspHeader::of(VmspType::QueryAck);
  std::uint16_t status = 0;
  std::uint16_t message_id = 0;

  // Message id, seconds (u32), status, then the body (the rest).
  [[nodiscard]] static std::optional<VmspQueryAck> decode(VmspHeader header,
                                                          std::span<const std::uint8_t> payload);
};

}  // namespace vlim
