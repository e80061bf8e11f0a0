#pragma once
// A Disconnect from the server, with its reason.

#include <cstdint>
#include <optional>
#include <span>

#include "engine/src/vmsp/vmsp_def.h"
#include "engine/src/vmsp/vmsp_header.h"

namespace vlim {

struct VmspDisconnectAck {
  VmspHeader header = VmspHeader::of(VmspType::Disconnect);
  DisconnectAckCode code = DisconnectAckCode::NotSupportedYet;

  // A u16 code first; further bytes are ignored. Nothing under 2 bytes.
  [[nodiscard]] static std::optional<VmspDisconnectAck> decode(
      VmspHeader header, std::span<const std::uint8_t> payload);
};

}  // namespace vlim
