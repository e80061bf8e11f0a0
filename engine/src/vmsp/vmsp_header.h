#pragma once
// The first byte of every frame: package type, dup flag, quality of service
// and retain flag.

#include <cstdint>
#include <string>
#include <string_view>

namespace vlim {

// Package type, bits 7-4 of the header byte.
enum class VmspType : std::uint8_t {
  Symmetric = 0,
  Connect = 1,
  ConnectAck = 2,
  Publish = 3,
  PublishAck = 4,
  Query = 5,
  QueryAck = 6,
  QueryConfirm = 7,
  Subscribe = 8,
  SubAck = 9,
  Unsubscribe = 10,
  UnsubAck = 11,
  PingReq = 12,
  PingResp = 13,
  Disconnect = 14,
  Reserve = 15,
};

// Quality of service, bits 2-1 of the header byte.
enum class VmspQos : std::uint8_t {
  QosAtMostOnce = 0,
  QosAtLastOnce = 1,
  QosExactlyOnce = 2,
  QosDefault = 3,
};

// "Publish"
[[nodiscard]] std::string_view to_text(VmspType type) noexcept;
// "Publish(3)"
[[nodiscard]] std::string to_debug(VmspType type);
// "QosAtMostOnce"
[[nodiscard]] std::string_view to_debug(VmspQos qos) noexcept;

struct VmspHeader {
  VmspType vmsp_type = VmspType::Symmetric;
  bool dup = false;
  VmspQos qos = VmspQos::QosAtMostOnce;
  bool retain = false;

  // A header of `type` with every flag clear and QoS `qos` (low two bits).
  [[nodiscard]] static constexpr VmspHeader of(VmspType type, std::uint8_t qos = 0) noexcept {
    return {type, false, static_cast<VmspQos>(qos & 0x03), false};
  }

  [[nodiscard]] static constexpr VmspHeader from_byte(std::uint8_t byte) noexcept {
    return {static_cast<VmspType>(byte >> 4), (byte & 0x08) != 0,
            static_cast<VmspQos>((byte >> 1) & 0x03), (byte & 0x01) != 0};
  }

  // type × 16 + dup × 8 + QoS × 2 + retain
  [[nodiscard]] constexpr std::uint8_t to_byte() const noexcept {
    return static_cast<std::uint8_t>((static_cast<unsigned>(vmsp_type) << 4) | (dup ? 0x08 : 0) |
                                     (static_cast<unsigned>(qos) << 1) | (retain ? 0x01 : 0));
  }

  // VmspHeader { vmsp_type: Publish(3), dup: false, qos: QosAtMostOnce, retain: false }
  [[nodiscard]] std::string debug() const;

  bool operator==(const VmspHeader&) const = default;
};

}  // namespace vlim
