#pragma once
// The server's acknowledgement of a publish.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/src/vmsp/vmsp_header.h"

namespace vlim {

struct VmspPublishAck {
  std::string msg_uid;    // the server's id of the published message
  std::int64_t time = 0;  // server time, milliseconds
  VmspHeader header = VmspHeader::of(VmspType::PublishAck);
  std::uint16_t status = 0;
  std::uint16_t message_id = 0;

  // Message id, seconds (u32), status, milliseconds (u16), message UID.
  [[nodiscard]] static std::optional<VmspPublishAck> decode(VmspHeader header,
                                                            std::span<const std::uint8_t> payload);
};

}  // namespace vlim
