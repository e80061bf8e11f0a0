#pragma once
// An inbound package: what the client can receive in one frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/src/vmsp/package/connect_ack.h"
#include "engine/src/vmsp/package/disconnect_ack.h"
#include "engine/src/vmsp/package/publish.h"
#include "engine/src/vmsp/package/publish_ack.h"
#include "engine/src/vmsp/package/query_ack.h"
#include "engine/src/vmsp/vmsp_header.h"

namespace vlim {

// The answer to a ping; its payload is dropped.
struct VmspPingResp {};

struct VmspPackage {
  std::variant<VmspConnectAck, VmspPublish, VmspPublishAck, VmspQueryAck, VmspPingResp,
               VmspDisconnectAck>
      value;

  // The package of a descrambled payload, by the header's type: ConnectAck,
  // Publish, PublishAck, QueryAck, PingResp and Disconnect (as
  // VmspDisconnectAck). Nothing for every other type and for a payload that
  // ends before a field its package needs. The package copies what it keeps.
  [[nodiscard]] static std::optional<VmspPackage> decode(VmspHeader header,
                                                         std::span<const std::uint8_t> payload);

  // The variant name: "ConnectAck", "Publish", "PublishAck", "QueryAck",
  // "PingResp" or "DisconnectAck".
  [[nodiscard]] std::string_view text() const noexcept;
};

}  // namespace vlim
