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
#include "engine/src/vmsp/vmsp_codec.h"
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

  // As `decode`, from a payload still scrambled with the key of `scramble`, into
  // `into`. Fields in front of a package's body are descrambled in place
  // (the bytes are the reader's, consumed with the frame); the body is
  // descrambled as it is copied into the package. When `into` already holds
  // a package of the same type, the storage of its body is reused. False,
  // with `into` left as it was, where `decode` gives nothing.
  [[nodiscard]] static bool decode_scrambled(VmspHeader header, std::span<std::uint8_t> payload,
                                             const Scrambler& scramble, VmspPackage& into);

  // As `decode_scrambled`, for a payload that fills `storage` from `offset`
  // to its end: a package with a body (ConnectAck, QueryAck, Publish)
  // takes `storage` over as its body's storage, the body descrambled to its
  // front in place, and `storage` gets the storage that `into` held for that
  // body (empty when none). A large payload is then never copied: the bytes
  // are descrambled once, where they were received. Other packages leave
  // `storage` alone, as does a refused payload.
  [[nodiscard]] static bool decode_scrambled_taking(VmspHeader header,
                                                    std::vector<std::uint8_t>& storage,
                                                    std::size_t offset,
                                                    const Scrambler& scramble, VmspPackage& into);

  // The variant name: "ConnectAck", "Publish", "PublishAck", "QueryAck",
  // "PingResp" or "DisconnectAck".
  [[nodiscard]] std::string_view text() const noexcept;
};

}  // namespace vlim
