/*
 * Turns payload bytes into typed fields and back. The reader's fixed-size reads, string bodies and
 * skips go through one bounds-checked step that advances a shared position, so fields must be read
 * in wire order. The writer only appends, so call order becomes the byte layout.
 */
#include "engine/src/vmsp/vmsp_stream.h"

#include <algorithm>

#include "common/utf8.h"

namespace vlim {

const std::uint8_t* VmspStreamReader::take(std::size_t count) noexcept {
  // Comparing with what remains, not adding to the position first, avoids overflow for a huge
  // count.
  if (remaining() < count) return nullptr;
  const std::uint8_t* p = bytes_.data() + position_;
  position_ += count;
  return p;
}

std::optional<std::uint8_t> VmspStreamReader::read_u8() noexcept {
  const auto* p = take(1);
  if (p == nullptr) return std::nullopt;
  return p[0];
}

std::optional<std::uint16_t> VmspStreamReader::read_u16() noexcept {
  const auto* p = take(2);
  if (p == nullptr) return std::nullopt;
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::optional<std::uint32_t> VmspStreamReader::read_u32() noexcept {
  const auto* p = take(4);
  if (p == nullptr) return std::nullopt;
  // Widened before shifting: a top byte of 0x80 or more would not fit a signed int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::optional<std::uint64_t> VmspStreamReader::read_u64() noexcept {
  const auto* p = take(8);
  if (p == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
  return value;
}

std::optional<std::string> VmspStreamReader::read_string() {
  const std::size_t start = position_;
  const auto length = read_u16();
  if (!length) return std::nullopt;
  const auto* p = take(*length);
  if (p == nullptr) {
    // Also gives back the two length bytes: 00 05 followed by two bytes fails with the position at
    // 00 again.
    position_ = start;
    return std::nullopt;
  }
  const std::string_view raw(reinterpret_cast<const char*>(p), *length);
  if (common::utf8::is_valid(raw)) return std::string(raw);
  return common::utf8::to_valid_lossy(raw);
}

bool VmspStreamReader::skip(std::size_t count) noexcept {
  return take(count) != nullptr;
}

std::span<const std::uint8_t> VmspStreamReader::read_rest() noexcept {
  // set_position accepts offsets past the end, where subspan would be undefined; clamping yields
  // an empty span.
  const auto rest = bytes_.subspan(std::min(position_, bytes_.size()));
  position_ = bytes_.size();
  return rest;
}

void VmpsStreamWriter::write_u16(std::uint16_t value) {
  bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(value));
}

VmspResult<void> VmpsStreamWriter::write_string(std::string_view text) {
  // Checked before the cast below, which would turn 65,536 into 0.
  if (text.size() > kMaxWireStringSize) return std::unexpected(VmspError::StringTooLong);
  write_u16(static_cast<std::uint16_t>(text.size()));
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return {};
}

void VmpsStreamWriter::write_bytes(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

}  // namespace vlim
