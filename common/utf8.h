#pragma once
// UTF-8 helpers. Outside text (server bodies, host strings, stored rows) is
// checked here before it is trusted as UTF-8.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vlim::common::utf8 {

namespace detail {

// What a lead byte asks of the sequence it starts: its length (0: the byte
// starts none) and the range of its second byte, which rules out overlongs,
// surrogates and values above U+10FFFF.
struct Lead {
  std::uint8_t length;
  std::uint8_t low;
  std::uint8_t high;
};

inline constexpr auto kLeads = [] {
  std::array<Lead, 256> leads{};
  for (int b = 0xC2; b <= 0xDF; ++b) leads[b] = {2, 0x80, 0xBF};
  for (int b = 0xE0; b <= 0xEF; ++b) leads[b] = {3, 0x80, 0xBF};
  leads[0xE0].low = 0xA0;   // overlong
  leads[0xED].high = 0x9F;  // surrogate
  for (int b = 0xF0; b <= 0xF4; ++b) leads[b] = {4, 0x80, 0xBF};
  leads[0xF0].low = 0x90;   // overlong
  leads[0xF4].high = 0x8F;  // above U+10FFFF
  return leads;
}();

inline std::uint64_t load64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Bit i set when byte i of the 16 at `p` has its high bit set.
[[nodiscard]] inline unsigned high_bits16(const std::uint8_t* p) noexcept {
#if defined(__SSE2__)
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
#else
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i) mask |= static_cast<unsigned>(p[i] >> 7) << i;
  return mask;
#endif
}

// The loop of `is_valid` from the first byte that may not be ASCII. ASCII
// runs go a word at a time and multi-byte sequences are checked whole, in one
// loop, so that text with the odd accented letter every few words never
// falls back to a byte at a time.
// `begin` is where the text starts: bytes from there to `p` are valid.
[[nodiscard]] inline bool is_valid_from(const std::uint8_t* begin, const std::uint8_t* p,
                                        const std::uint8_t* end) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (p != end) {
    if (*p < 0x80) {
      if (end - p >= 16) {
        const unsigned high = high_bits16(p);
        p += high == 0 ? 16 : std::countr_zero(high);
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        if (end - p >= 8) {
          const std::uint64_t high = load64(p) & kHighBits;
          p += high == 0 ? 8 : std::countr_zero(high) >> 3;
          continue;
        }
        if (end - begin >= 8) {
          // The last few bytes: the text's last word, without the bytes
          // before `p` (checked already).
          const auto checked = static_cast<int>(8 - (end - p));
          const std::uint64_t high = load64(end - 8) & kHighBits & (~std::uint64_t{0} << (8 * checked));
          if (high == 0) return true;
          p = end - 8 + (std::countr_zero(high) >> 3);
          continue;
        }
      }
      ++p;
      continue;
    }
    const Lead lead = kLeads[*p];
    if (lead.length == 0 || end - p < lead.length) return false;
    if (p[1] < lead.low || p[1] > lead.high) return false;
    if (lead.length >= 3 && (p[2] & 0xC0) != 0x80) return false;
    if (lead.length == 4 && (p[3] & 0xC0) != 0x80) return false;
    p += lead.length;
  }
  return true;
}

}  // namespace detail

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF, no truncated sequence). Defined here so that decoders
// checking many short strings get it inlined. Texts are mostly ASCII, and
// most are short: they are checked whole first, with at most two overlapping
// loads under 16 bytes and two words at a time above.
[[nodiscard]] inline bool is_valid(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  const std::uint8_t* const end = p + n;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    if (n < 8) {
      std::uint32_t both = 0;
      if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, end - 4, 4);
        both = a | b;
      } else if (n >= 2) {
        std::uint16_t a, b;
        std::memcpy(&a, p, 2);
        std::memcpy(&b, end - 2, 2);
        both = static_cast<std::uint32_t>(a | b);
      } else if (n == 1) {
        both = *p;
      }
      if ((both & 0x80808080U) == 0) return true;
      return detail::is_valid_from(p, p, end);
    }
    const std::uint8_t* q = p;
    while (end - q >= 16) {
      if (detail::high_bits16(q) != 0) return detail::is_valid_from(p, q, end);
      q += 16;
    }
    // The last 8 to 15 bytes: two words, overlapping where they must.
    if (q != end) {
      const std::uint8_t* const last = end - 8 < q ? end - 8 : q;
      if ((detail::load64(last) | detail::load64(end - 8)) & kHighBits)
        return detail::is_valid_from(p, q, end);
    }
    return true;
  } else {
    return detail::is_valid_from(p, p, end);
  }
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
