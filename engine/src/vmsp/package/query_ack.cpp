/*
 * Decodes a query's answer: three fixed fields are read and checked, and whatever follows is kept
 * as undecoded body bytes for the caller to parse.
 */
#include "engine/src/vmsp/package/query_ack.h"

#include "engine/src/vmsp/vmsp_stream.h"

namespace vlim {

std::optional<VmspQueryAck> VmspQueryAck::decode(VmspHeader header,
                                                 std::span<const std::uint8_t> payload) {
  VmspStreamReader reader(payload);
  const auto message_id = reader.read_u16();
  const auto seconds = reader.read_u32();
  const auto status = reader.read_u16();
  if (!message_id || !seconds || !status) return std::nullopt;
  // The body is the rest, copied once from where the frame was received.
  const auto body = payload.subspan(reader.position());
  VmspQueryAck ack;
  ack.body.assign(body.begin(), body.end());
  // The wire carries whole seconds here, so the result is a multiple of 1000: 5 s becomes 5000.
  ack.time = static_cast<std::int64_t>(*seconds) * 1000;
  ack.header = header;
  ack.status = *status;
  ack.message_id = *message_id;
  return ack;
}

}  // namespace vlim
