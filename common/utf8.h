#pragma once
// UTF-8 helpers. Outside text (server bodies, host strings, stored rows) is
// checked here before it is trusted as UTF-8.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vlim::common::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF, no truncated sequence). Defined here so that decoders
// checking many short strings get it inlined.
// Texts are mostly ASCII with the odd accented letter, so ASCII runs are
// skipped a word at a time, also after each multi-byte sequence.
[[nodiscard]] inline bool is_valid(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::uint8_t* const start = p;
  const std::uint8_t* const end = p + text.size();
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (p != end) {
    while (end - p >= 16) {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      if ((a | b) & kHighBits) break;
      p += 16;
    }
    if constexpr (std::endian::native == std::endian::little) {
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (const std::uint64_t high = word & kHighBits) {
          p += std::countr_zero(high) >> 3;  // the first byte with its high bit set
          break;
        }
        p += 8;
      }
      // A short tail: check the last eight bytes at once, ignoring those
      // before p (already checked).
      if (p != end && end - p < 8 && end - start >= 8) {
        std::uint64_t word;
        std::memcpy(&word, end - 8, 8);
        const int checked = static_cast<int>(8 - (end - p));
        const std::uint64_t high = word & kHighBits & (~std::uint64_t{0} << (8 * checked));
        if (high == 0) return true;
        p = end - 8 + (std::countr_zero(high) >> 3);
      }
    }
    while (p != end && *p < 0x80) ++p;
    if (p == end) return true;
    const std::uint8_t b0 = *p;
    const std::ptrdiff_t left = end - p;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
      if (b0 == 0xE0 && p[1] < 0xA0) return false;  // overlong
      if (b0 == 0xED && p[1] > 0x9F) return false;  // surrogate
      p += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
        return false;
      if (b0 == 0xF0 && p[1] < 0x90) return false;  // overlong
      if (b0 == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Length in bytes of the longest valid prefix of `text`.
[[nodiscard]] std::size_t valid_prefix(std::string_view text) noexcept;

// Decodes `text`, replacing each maximal invalid subsequence with U+FFFD
// (the same substitution policy as the Unicode standard recommends).
[[nodiscard]] std::string to_valid_lossy(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 `text`.
[[nodiscard]] std::size_t scalar_count(std::string_view text) noexcept;

// Splits valid UTF-8 `text` into consecutive pieces of at most
// `max_scalars` scalar values each (the last may be shorter). Empty text gives
// no pieces. `max_scalars` must be above 0.
[[nodiscard]] std::vector<std::string_view> slice_by_scalars(std::string_view text,
                                                             std::size_t max_scalars);

}  // namespace vlim::common::utf8
