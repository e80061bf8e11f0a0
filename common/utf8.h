#pragma once
// UTF-8 helpers. Outside text (server bodies, host strings, stored rows) is
// checked here before it is trusted as UTF-8.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vlim::common::utf8 {

namespace detail {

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

// Checks the `n` bytes at `p` whole, with the widest loop the processor runs
// (chosen once). Bytes from `p + n` up to `readable_end` may be loaded but
// never change the answer. Called for text that is long or not all ASCII.
[[nodiscard]] bool validate(const std::uint8_t* p, std::size_t n,
                            const std::uint8_t* readable_end) noexcept;

}  // namespace detail

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF, no truncated sequence). Defined here so that decoders
// checking many short strings get it inlined. Texts are mostly ASCII, and
// most are short: they are checked whole first, with at most two overlapping
// loads under 16 bytes and two words at a time above; text that is not all
// ASCII goes to the vector loop from the first block that is not.
//
// is_valid_in is the same test for text inside a larger buffer that may be
// read up to `readable_end` (a decoder's input): the vector loop then loads
// the text's last block whole instead of copying it out first.
[[nodiscard]] inline bool is_valid_in(std::string_view text, const char* readable_end) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  const std::uint8_t* const end = p + n;
  const auto* const readable = reinterpret_cast<const std::uint8_t*>(readable_end);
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
      return detail::validate(p, n, readable);
    }
    const std::uint8_t* q = p;
    while (end - q >= 16) {
      if (detail::high_bits16(q) != 0)
        return detail::validate(q, static_cast<std::size_t>(end - q), readable);
      q += 16;
    }
    // The last 8 to 15 bytes: two words, overlapping where they must.
    if (q != end) {
      const std::uint8_t* const last = end - 8 < q ? end - 8 : q;
      if ((detail::load64(last) | detail::load64(end - 8)) & kHighBits)
        return detail::validate(q, static_cast<std::size_t>(end - q), readable);
    }
    return true;
  } else {
    return detail::validate(p, n, readable);
  }
}

[[nodiscard]] inline bool is_valid(std::string_view text) noexcept {
  return is_valid_in(text, text.data() + text.size());
}

namespace detail {
// The low `n` bits set, for n up to 32: a mask the test below takes from
// memory with no arithmetic on `n`.
inline constexpr auto kLowBits = [] {
  std::array<std::uint32_t, 33> bits{};
  for (std::size_t n = 1; n < bits.size(); ++n) bits[n] = bits[n - 1] << 1 | 1U;
  return bits;
}();
}  // namespace detail

// True when the `n` bytes at `p` are ASCII and at most 32, for a decoder
// that may read the 32 bytes from `p` whatever `n` is: two loads and no
// branch on the length. False says nothing about other text. The bytes after
// the text never change the answer.
[[nodiscard]] inline bool is_short_ascii_unchecked(const char* p, std::size_t n) noexcept {
#if defined(__SSE2__)
  if (n > 32) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
  const std::uint32_t high = detail::high_bits16(bytes) | detail::high_bits16(bytes + 16) << 16;
  return (high & detail::kLowBits[n]) == 0;
#else
  static_cast<void>(p);
  static_cast<void>(n);
  return false;
#endif
}

// True when `text`, inside a larger buffer that may be read up to
// `readable_end` (a decoder's input), is ASCII of up to 32 bytes: two loads
// and no branch on its length. False says nothing about other text. The
// bytes after the text never change the answer.
[[nodiscard]] inline bool is_short_ascii_in(std::string_view text,
                                            const char* readable_end) noexcept {
#if defined(__SSE2__)
  if (readable_end - text.data() >= 32) return is_short_ascii_unchecked(text.data(), text.size());
#else
  static_cast<void>(text);
  static_cast<void>(readable_end);
#endif
  return false;
}

// The index of the first of `texts` that is not valid UTF-8, or
// texts.size(): for a decoder that checks the long or non-ASCII strings of a
// body together, in one pass of the vector loop. Every text lies in a buffer
// that may be read up to `readable_end`.
[[nodiscard]] std::size_t first_invalid(std::span<const std::string_view> texts,
                                        const char* readable_end) noexcept;

// The loops behind is_valid and first_invalid, for tests and benchmarks:
// each gives the same answer on every input.
enum class Kernel : std::uint8_t { Portable, Avx2 };
[[nodiscard]] bool kernel_runs(Kernel kernel) noexcept;
[[nodiscard]] Kernel kernel_in_use() noexcept;
// is_valid through the given loop, which must run here, for text in a buffer
// that may be read up to `readable_end`.
[[nodiscard]] bool is_valid_with(Kernel kernel, std::string_view text,
                                 const char* readable_end) noexcept;
[[nodiscard]] std::size_t first_invalid_with(Kernel kernel, std::span<const std::string_view> texts,
                                             const char* readable_end) noexcept;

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
