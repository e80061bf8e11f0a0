#pragma once
// A publish: outbound, an operation whose answer is a PublishAck (when its QoS
// is above 0); inbound, a push from the server.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/request/request.h"
#include "engine/src/vmsp/vmsp_error.h"
#include "engine/src/vmsp/vmsp_header.h"

namespace vlim {

struct VmspPublish {
  // Leading bytes of an inbound payload that carry nothing the client uses.
  static constexpr std::size_t kSkippedPrefix = 12;

  std::string topic;
  std::string target_id;
  std::optional<std::vector<std::uint8_t>> body;  // received publishes only
  std::chrono::milliseconds timeout{0};           // 30 s when built, 0 when received
  std::unique_ptr<Request> request;               // built publishes only
  std::uint64_t cancel_id = 0;
  VmspHeader header = VmspHeader::of(VmspType::Publish);
  std::uint16_t message_id = 0;

  VmspPublish() = default;
  VmspPublish(std::string topic, std::string target_id, std::unique_ptr<Request> request,
              std::uint8_t qos);

  // As VmspQuery::payload.
  [[nodiscard]] VmspResult<std::vector<std::uint8_t>> payload() const;

  // 12 skipped bytes, topic, target id, message id, then the body (the rest,
  // possibly empty). Nothing when the payload ends before the message id.
  [[nodiscard]] static std::optional<VmspPublish> decode(VmspHeader header,
                                                         std::span<const std::uint8_t> payload);
};

}  // namespace vlim
