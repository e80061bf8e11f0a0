/*
 * Builds outbound publishes and decodes inbound ones. An outbound payload is assembled by
 * topic_payload from the topic, target, message id and request, while decoding reads fields in
 * order and gives up at the first one missing.
 */
#include "engine/src/vmsp/package/publish.h"

#include "engine/src/vmsp/package/topic_payload.h"
#include "engine/src/vmsp/vmsp_stream.h"

namespace vlim {

VmspPublish::VmspPublish(std::string topic, std::string target_id, std::unique_ptr<Request> request,
                         std::uint8_t qos)
    : topic(std::move(topic)),
      target_id(std::move(target_id)),
      timeout(kVmspRequestTimeout),
      request(std::move(request)),
      header(VmspHeader::of(VmspType::Publish, qos)) {}

VmspResult<std::vector<std::uint8_t>> VmspPublish::payload() const {
  // The message id starts at 0 and is read at this call, so it must be set beforehand. The request
  // stays owned by the publish.
  return topic_payload(topic, target_id, message_id, request.get());
}

std::optional<VmspPublish> VmspPublish::decode(VmspHeader header,
                                               std::span<const std::uint8_t> payload) {
  VmspStreamReader reader(payload);
  if (!reader.skip(kSkippedPrefix)) return std::nullopt;
  auto topic = reader.read_string();
  if (!topic) return std::nullopt;
  auto target_id = reader.read_string();
  if (!target_id) return std::nullopt;
  const auto message_id = reader.read_u16();
  if (!message_id) return std::nullopt;

  VmspPublish publish;
  publish.topic = std::move(*topic);
  publish.target_id = std::move(*target_id);
  const auto body = payload.subspan(reader.position());
  // Copies the rest, so the result does not depend on the caller's buffer; an empty rest still
  // gives a present, empty body.
  publish.body.emplace(body.begin(), body.end());
  publish.header = header;
  publish.message_id = *message_id;
  return publish;
}

}  // namespace vlim
