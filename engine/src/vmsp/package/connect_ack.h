#pragma once
// The server's answer to a Connect, kept raw: its layout depends on the
// protocol version of the Connect, which only the connect request knows.

#include <cstdint>
#include <vector>

#include "engine/src/vmsp/vmsp_header.h"

namespace vlim {

struct VmspConnectAck {
  std::vector<std::uint8_t> payload;
  VmspHeader header = VmspHeader::of(VmspType::ConnectAck);
};

}  // namespace vlim
