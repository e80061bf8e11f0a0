#include "engine/src/vmsp/package/query_ack.h"

#include "engine/src/vmsp/vmsp_stream.h"

namespace vlim {

std::optional<VmspQueryAck> VmspQueryAck::decode(VmspHeader header,
                                                 std::vector<std::uint8_t> payload) {
  VmspStreamReader reader(payload);
  const auto message_id = reader.read_u16();
  const auto seconds = reader.read_u32();
  const auto status = reader.read_u16();
  if (!message_id || !seconds || !status) return std::nullopt;
  // The body is the rest: keep the payload's buffer rather than copy it.
  payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(reader.position()));
  VmspQueryAck ack;
  ack.body = std::move(payload);
  ack.time = static_cast<std::int64_t>(*seconds) * 1000;
  ack.header = header;
  ack.status = *status;
  ack.message_id = *message_id;
  return ack;
}

}  // namespace vlim
