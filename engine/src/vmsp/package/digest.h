#pragma once
// The 8-byte digest that outbound payloads carry: bytes 4 to 11 of the MD5 of
// the payload's other bytes.

#include <array>
#include <cstdint>
#include <span>

#include "engine/src/vmsp/vmsp_error.h"

namespace vlim {

inline constexpr std::size_t kVmspDigestSize = 8;

using VmspDigest = std::array<std::uint8_t, kVmspDigestSize>;

[[nodiscard]] VmspResult<VmspDigest> vmsp_digest(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace vlim
