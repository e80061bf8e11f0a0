/*
 * Decodes the server's disconnect reason, passing the u16 through disconnect_ack_code_from_wire
 * and keeping the caller's header unchanged; a short payload gives no result.
 */
#include "engine/src/vmsp/package/disconnect_ack.h"

#include "engine/src/vmsp/vmsp_stream.h"

namespace vlim {

std::optional<VmspDisconnectAck> VmspDisconnectAck::decode(VmspHeader header,
                                                           std::span<const std::uint8_t> payload) {
  VmspStreamReader reader(payload);
  const auto code = reader.read_u16();
  if (!code) return std::nullopt;
  return VmspDisconnectAck{header, disconnect_ack_code_from_wire(*code)};
}

}  // namespace vlim
