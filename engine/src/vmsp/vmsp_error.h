#pragma once
// Failures of the frame codec and of building package payloads.

#include <cstdint>
#include <expected>
#include <string_view>

namespace vlim {

enum class VmspError : std::uint8_t {
  StringTooLong,    // a wire string over 65,535 bytes
  PayloadTooLarge,  // a payload over the largest remaining length
  MissingRequest,   // an outbound package without its request
  DigestFailed,     // the payload digest could not be computed
  ChecksumFailed,   // a received frame's checksum or length field is wrong
  FrameTooLarge,    // a received frame is larger than the reader accepts
};

// The variant name.
[[nodiscard]] constexpr std::string_view to_debug(VmspError error) noexcept {
  switch (error) {
    case VmspError::StringTooLong: return "StringTooLong";
    case VmspError::PayloadTooLarge: return "PayloadTooLarge";
    case VmspError::MissingRequest: return "MissingRequest";
    case VmspError::DigestFailed: return "DigestFailed";
    case VmspError::ChecksumFailed: return "ChecksumFailed";
    case VmspError::FrameTooLarge: return "FrameTooLarge";
  }
  return "FrameTooLarge";
}

template <class T>
using VmspResult = std::expected<T, VmspError>;

}  // namespace vlim
