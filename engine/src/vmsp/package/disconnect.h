#pragma once
// The client's Disconnect.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/src/vmsp/request/request.h"
#include "engine/src/vmsp/vmsp_def.h"
#include "engine/src/vmsp/vmsp_header.h"

namespace vlim {

struct VmspDisconnect {
  std::unique_ptr<Request> request;  // completed when the server answers
  DisconnectMode mode = DisconnectMode::NoPush;
  VmspHeader header = VmspHeader::of(VmspType::Disconnect);

  // The mode byte widened to a big-endian u16.
  [[nodiscard]] std::vector<std::uint8_t> payload() const {
    return {0, static_cast<std::uint8_t>(mode)};
  }
};

}  // namespace vlim
