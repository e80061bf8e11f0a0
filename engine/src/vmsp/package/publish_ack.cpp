/*
 * Decodes a publish acknowledgement by reading its fields in wire order; a payload that ends
 * before the last of them gives no result.
 */
#include "engine/src/vmsp/package/publish_ack.h"

#include "engine/src/vmsp/vmsp_stream.h"

namespace vlim {

std::optional<VmspPublishAck> VmspPublishAck::decode(VmspHeader header,
                                                     std::span<const std::uint8_t> payload) {
  VmspStreamReader reader(payload);
  const auto message_id = reader.read_u16();
  const auto seconds = reader.read_u32();
  const auto status = reader.read_u16();
  const auto millis = reader.read_u16();
  if (!message_id || !seconds || !status || !millis) return std::nullopt;
  auto uid = reader.read_string();
  if (!uid) return std::nullopt;
  VmspPublishAck ack;
  ack.msg_uid = std::move(*uid);
  // Widened to 64 bits before multiplying, since the product outgrows 32: 1700000000 s and 250 ms
  // give 1700000000250.
  ack.time = static_cast<std::int64_t>(*seconds) * 1000 + *millis;
  ack.header = header;
  ack.status = *status;
  ack.message_id = *message_id;
  return ack;
}

}  // namespace vlim
