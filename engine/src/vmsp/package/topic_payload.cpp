/*
 * Encodes a topic, target, message id and request body into one buffer, then puts a digest of them
 * in front. The digest's place is reserved first, so the finished bytes need not be shifted to
 * make room.
 */
#include "engine/src/vmsp/package/topic_payload.h"

#include <algorithm>

#include "engine/src/vmsp/package/digest.h"
#include "engine/src/vmsp/vmsp_stream.h"

namespace vlim {

VmspResult<std::vector<std::uint8_t>> topic_payload(std::string_view topic,
                                                    std::string_view target_id,
                                                    std::uint16_t message_id,
                                                    const Request* request) {
  if (request == nullptr) return std::unexpected(VmspError::MissingRequest);
  const auto body = request->get_pb_data();
  std::vector<std::uint8_t> start;
  start.reserve(kVmspDigestSize + 6 + topic.size() + target_id.size() + body.size());
  start.resize(kVmspDigestSize);  // the digest's place, filled last
  VmpsStreamWriter writer(std::move(start));
  // A string the writer refuses ends the encoding with the writer's error; no partial payload is
  // returned.
  if (auto r = writer.write_string(topic); !r) return std::unexpected(r.error());
  if (auto r = writer.write_string(target_id); !r) return std::unexpected(r.error());
  writer.write_u16(message_id);
  writer.write_bytes(body);
  auto bytes = writer.take();
  // Taken only after the last write, and over the bytes behind the reserved place, so the digest
  // never covers itself.
  const auto digest = vmsp_digest(std::span<const std::uint8_t>(bytes).subspan(kVmspDigestSize));
  if (!digest) return std::unexpected(digest.error());
  std::copy(digest->begin(), digest->end(), bytes.begin());
  return bytes;
}

}  // namespace vlim
