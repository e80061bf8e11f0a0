#pragma once
// Field reader and writer for package payloads. Wire integers are big-endian;
// a wire string is a u16 byte count followed by that many bytes of UTF-8.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/vmsp/vmsp_error.h"

namespace vlim {

// Longest text a wire string can carry.
inline constexpr std::size_t kMaxWireStringSize = 0xFFFF;

// Reads fields from a payload it does not own. Every read that would pass the
// end fails without moving the position, so nothing is read past the payload.
class VmspStreamReader {
 public:
  explicit VmspStreamReader(std::span<const std::uint8_t> bytes, std::size_t position = 0) noexcept
      : bytes_(bytes), position_(position) {}

  [[nodiscard]] std::size_t position() const noexcept { return position_; }
  void set_position(std::size_t position) noexcept { position_ = position; }
  [[nodiscard]] std::size_t remaining() const noexcept {
    return position_ < bytes_.size() ? bytes_.size() - position_ : 0;
  }

  [[nodiscard]] std::optional<std::uint8_t> read_u8() noexcept;
  [[nodiscard]] std::optional<std::uint16_t> read_u16() noexcept;
  [[nodiscard]] std::optional<std::uint32_t> read_u32() noexcept;
  [[nodiscard]] std::optional<std::uint64_t> read_u64() noexcept;
  // Invalid UTF-8 is replaced with U+FFFD.
  [[nodiscard]] std::optional<std::string> read_string();
  // Moves the position by `count` bytes; fails when fewer remain.
  [[nodiscard]] bool skip(std::size_t count) noexcept;
  // The bytes from the position to the end (possibly none); the position
  // moves to the end.
  [[nodiscard]] std::span<const std::uint8_t> read_rest() noexcept;

 private:
  [[nodiscard]] const std::uint8_t* take(std::size_t count) noexcept;

  std::span<const std::uint8_t> bytes_;
  std::size_t position_;
};

// Appends fields to a growable byte vector. Named as the protocol's design
// documents name it.
class VmpsStreamWriter {
 public:
  VmpsStreamWriter() = default;
  explicit VmpsStreamWriter(std::vector<std::uint8_t> start) : bytes_(std::move(start)) {}

  void write_u8(std::uint8_t value) { bytes_.push_back(value); }
  void write_u16(std::uint16_t value);
  // Refuses a text longer than 65,535 bytes (writing nothing) rather than
  // truncating its length.
  [[nodiscard]] VmspResult<void> write_string(std::string_view text);
  void write_bytes(std::span<const std::uint8_t> bytes);

  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::vector<std::uint8_t> take() noexcept { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vlim
