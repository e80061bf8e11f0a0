#include "common/utf8.h"

#include <array>
#include <atomic>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VLIM_UTF8_X86 1
#define VLIM_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace vlim::common::utf8 {
namespace {

// What a lead byte asks of the sequence it starts: its length (0: the byte
// starts none) and the range of its second byte, which rules out overlongs,
// surrogates and values above U+10FFFF.
struct Lead {
  std::uint8_t length;
  std::uint8_t low;
  std::uint8_t high;
};

constexpr auto kLeads = [] {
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

// The loop for processors without a vector build: ASCII runs go a word at a
// time and multi-byte sequences are checked whole, in one loop, so that text
// with the odd accented letter every few words never falls back to a byte at
// a time.
bool validate_portable(const std::uint8_t* p, std::size_t n, const std::uint8_t*) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const std::uint8_t* const begin = p;
  const std::uint8_t* const end = p + n;
  while (p != end) {
    if (*p < 0x80) {
      if (end - p >= 16) {
        const unsigned high = detail::high_bits16(p);
        p += high == 0 ? 16 : std::countr_zero(high);
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        if (end - p >= 8) {
          const std::uint64_t high = detail::load64(p) & kHighBits;
          p += high == 0 ? 8 : std::countr_zero(high) >> 3;
          continue;
        }
        if (end - begin >= 8) {
          // The last few bytes: the text's last word, without the bytes
          // before `p` (checked already).
          const auto checked = static_cast<int>(8 - (end - p));
          const std::uint64_t high =
              detail::load64(end - 8) & kHighBits & (~std::uint64_t{0} << (8 * checked));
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

#ifdef VLIM_UTF8_X86
// The vector loop judges each byte by the one before it: three table lookups
// (by the high and the low nibble of the byte before, by the high nibble of
// the byte itself) each give a set of faults the pair may show, and a fault
// is there when all three agree. Whether a byte must continue a sequence
// begun two or three bytes earlier is told apart from the byte before it.
namespace nibble {
constexpr std::uint8_t kTooShort = 1 << 0;   // a lead not followed by a continuation
constexpr std::uint8_t kTooLong = 1 << 1;    // a continuation after ASCII
constexpr std::uint8_t kOverlong2 = 1 << 2;  // C0, C1
constexpr std::uint8_t kOverlong3 = 1 << 3;  // E0 80..9F
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong4 = 1 << 5;  // F0 80..8F, and F5..FF 80..8F
constexpr std::uint8_t kTooLarge = 1 << 6;   // F4..FF 90..BF
constexpr std::uint8_t kTwoConts = 1 << 7;   // two continuations in a row
constexpr std::uint8_t kAny = kTooShort | kTooLong | kTwoConts;

// clang-format off
// By the high nibble of the byte before.
constexpr std::array<std::uint8_t, 16> kBeforeHigh = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kOverlong4 | kTooLarge,
};
// By the low nibble of the byte before.
constexpr std::array<std::uint8_t, 16> kBeforeLow = {
    kAny | kOverlong2 | kOverlong3 | kOverlong4,  // 0
    kAny | kOverlong2,                            // 1
    kAny, kAny,                                   // 2, 3
    kAny | kTooLarge,                             // 4
    kAny | kOverlong4 | kTooLarge, kAny | kOverlong4 | kTooLarge,
    kAny | kOverlong4 | kTooLarge, kAny | kOverlong4 | kTooLarge,
    kAny | kOverlong4 | kTooLarge, kAny | kOverlong4 | kTooLarge,
    kAny | kOverlong4 | kTooLarge, kAny | kOverlong4 | kTooLarge,
    kAny | kOverlong4 | kTooLarge | kSurrogate,   // D
    kAny | kOverlong4 | kTooLarge, kAny | kOverlong4 | kTooLarge,
};
// By the high nibble of the byte itself.
constexpr std::uint8_t kCont = kTooLong | kTwoConts | kOverlong2;
constexpr std::array<std::uint8_t, 16> kOwnHigh = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kCont | kOverlong3 | kOverlong4,  // 8
    kCont | kOverlong3 | kTooLarge,   // 9
    kCont | kSurrogate | kTooLarge,   // A
    kCont | kSurrogate | kTooLarge,   // B
    kTooShort, kTooShort, kTooShort, kTooShort,
};
// clang-format on
}  // namespace nibble

VLIM_TARGET_AVX2 inline __m256i table32(const std::array<std::uint8_t, 16>& table) noexcept {
  return _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
}

// 32 bytes of 0xFF then 32 of 0: loaded at 32 - k, keeps the first k bytes.
alignas(64) constexpr std::array<std::uint8_t, 64> kKeepFirst = [] {
  std::array<std::uint8_t, 64> keep{};
  for (int i = 0; i < 32; ++i) keep[static_cast<std::size_t>(i)] = 0xFF;
  return keep;
}();

// The state carried from one 32-byte block to the next.
struct Avx2Blocks {
  __m256i previous;
  __m256i unfinished;  // bytes of the block before that leave a sequence open
  __m256i faults;

  VLIM_TARGET_AVX2 void step(__m256i block) noexcept {
    if (_mm256_movemask_epi8(block) == 0) {
      // All ASCII: only a sequence left open by the block before can fail.
      faults = _mm256_or_si256(faults, unfinished);
      unfinished = _mm256_setzero_si256();
      previous = block;
      return;
    }
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    const __m256i joined = _mm256_permute2x128_si256(previous, block, 0x21);
    const __m256i before1 = _mm256_alignr_epi8(block, joined, 15);
    const __m256i before2 = _mm256_alignr_epi8(block, joined, 14);
    const __m256i before3 = _mm256_alignr_epi8(block, joined, 13);
    const __m256i pair = _mm256_and_si256(
        _mm256_and_si256(
            _mm256_shuffle_epi8(table32(nibble::kBeforeHigh),
                                _mm256_and_si256(_mm256_srli_epi16(before1, 4), low_nibble)),
            _mm256_shuffle_epi8(table32(nibble::kBeforeLow),
                                _mm256_and_si256(before1, low_nibble))),
        _mm256_shuffle_epi8(table32(nibble::kOwnHigh),
                            _mm256_and_si256(_mm256_srli_epi16(block, 4), low_nibble)));
    // Saturating subtraction leaves bit 7 set for bytes from E0 (from F0):
    // the byte two (three) places on must continue their sequence.
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(before2, _mm256_set1_epi8(0x60)),
                                         _mm256_subs_epu8(before3, _mm256_set1_epi8(0x70))),
                         _mm256_set1_epi8(static_cast<char>(0x80)));
    faults = _mm256_or_si256(faults, _mm256_xor_si256(pair, must_continue));
    // F0.. in the last three bytes, E0.. in the last two, C0.. in the last.
    const __m256i unfinished_above =
        _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                         static_cast<char>(0xDF), static_cast<char>(0xBF));
    unfinished = _mm256_subs_epu8(block, unfinished_above);
    previous = block;
  }
};

// One text through the blocks: whole blocks, then the last bytes followed by
// zeros (ASCII), which close nothing that was open, so that a truncated
// sequence still fails. Its faults are added to those of `blocks`.
VLIM_TARGET_AVX2 __attribute__((always_inline)) inline void check_avx2(
    Avx2Blocks& blocks, const std::uint8_t* p, std::size_t n,
    const std::uint8_t* readable_end) noexcept {
  blocks.previous = _mm256_setzero_si256();
  blocks.unfinished = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; n - i >= 32; i += 32)
    blocks.step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
  if (i != n) {
    const std::size_t left = n - i;
    __m256i block;
    if (readable_end - (p + i) >= 32) {
      block = _mm256_and_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeepFirst.data() + 32 - left)));
    } else {
      alignas(32) std::uint8_t last[32] = {};
      std::memcpy(last, p + i, left);
      block = _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
    }
    blocks.step(block);
  }
  blocks.faults = _mm256_or_si256(blocks.faults, blocks.unfinished);
}

VLIM_TARGET_AVX2 bool validate_avx2(const std::uint8_t* p, std::size_t n,
                                    const std::uint8_t* readable_end) noexcept {
  Avx2Blocks blocks{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  check_avx2(blocks, p, n, readable_end);
  return _mm256_testz_si256(blocks.faults, blocks.faults) != 0;
}

VLIM_TARGET_AVX2 bool validate_all_avx2(const std::string_view* texts, std::size_t count,
                                        const std::uint8_t* readable_end) noexcept {
  Avx2Blocks blocks{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  for (std::size_t t = 0; t < count; ++t) {
    check_avx2(blocks, reinterpret_cast<const std::uint8_t*>(texts[t].data()), texts[t].size(),
               readable_end);
  }
  return _mm256_testz_si256(blocks.faults, blocks.faults) != 0;
}

#endif

bool validate_all_portable(const std::string_view* texts, std::size_t count,
                           const std::uint8_t* readable_end) noexcept {
  for (std::size_t t = 0; t < count; ++t) {
    if (!validate_portable(reinterpret_cast<const std::uint8_t*>(texts[t].data()), texts[t].size(),
                           readable_end)) {
      return false;
    }
  }
  return true;
}

struct Kernels {
  bool (*one)(const std::uint8_t*, std::size_t, const std::uint8_t*) noexcept;
  bool (*all)(const std::string_view*, std::size_t, const std::uint8_t*) noexcept;
};

Kernels kernels_of(Kernel kernel) noexcept {
#ifdef VLIM_UTF8_X86
  if (kernel == Kernel::Avx2 && kernel_runs(kernel)) return {validate_avx2, validate_all_avx2};
#else
  static_cast<void>(kernel);
#endif
  return {validate_portable, validate_all_portable};
}

// The widest loops the processor runs, chosen at the first call and kept in
// plain function pointers; threads that race there store the same values.
bool resolve_one(const std::uint8_t* p, std::size_t n, const std::uint8_t* readable_end) noexcept;
bool resolve_all(const std::string_view* texts, std::size_t count,
                 const std::uint8_t* readable_end) noexcept;
std::atomic<decltype(Kernels::one)> g_one{resolve_one};
std::atomic<decltype(Kernels::all)> g_all{resolve_all};

Kernels resolve() noexcept {
  const Kernels chosen = kernels_of(kernel_in_use());
  g_one.store(chosen.one, std::memory_order_relaxed);
  g_all.store(chosen.all, std::memory_order_relaxed);
  return chosen;
}

bool resolve_one(const std::uint8_t* p, std::size_t n, const std::uint8_t* readable_end) noexcept {
  return resolve().one(p, n, readable_end);
}
bool resolve_all(const std::string_view* texts, std::size_t count,
                 const std::uint8_t* readable_end) noexcept {
  return resolve().all(texts, count, readable_end);
}

std::size_t first_invalid_of(const Kernels& kernels, std::span<const std::string_view> texts,
                             const char* readable_end) noexcept {
  const auto* readable = reinterpret_cast<const std::uint8_t*>(readable_end);
  if (kernels.all(texts.data(), texts.size(), readable)) return texts.size();
  // Some text fails: which one, one by one (a refusal, so rare).
  for (std::size_t t = 0; t < texts.size(); ++t) {
    if (!kernels.one(reinterpret_cast<const std::uint8_t*>(texts[t].data()), texts[t].size(),
                     readable)) {
      return t;
    }
  }
  return texts.size();
}

// Length of the valid sequence starting at text[i], or 0 when the bytes there
// do not start a valid sequence. `bad` receives the length of the maximal
// invalid subpart to skip in that case (at least 1).
std::size_t sequence_at(std::string_view text, std::size_t i, std::size_t& bad) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = at(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= text.size()) {
      bad = k;
      return 0;
    }
    const std::uint8_t b = at(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

bool detail::validate(const std::uint8_t* p, std::size_t n,
                      const std::uint8_t* readable_end) noexcept {
  return g_one.load(std::memory_order_relaxed)(p, n, readable_end);
}

std::size_t first_invalid(std::span<const std::string_view> texts,
                          const char* readable_end) noexcept {
  return first_invalid_of(
      {g_one.load(std::memory_order_relaxed), g_all.load(std::memory_order_relaxed)}, texts,
      readable_end);
}

bool kernel_runs(Kernel kernel) noexcept {
  switch (kernel) {
    case Kernel::Portable: return true;
    case Kernel::Avx2:
#ifdef VLIM_UTF8_X86
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

Kernel kernel_in_use() noexcept {
  return kernel_runs(Kernel::Avx2) ? Kernel::Avx2 : Kernel::Portable;
}

bool is_valid_with(Kernel kernel, std::string_view text, const char* readable_end) noexcept {
  return kernels_of(kernel).one(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                reinterpret_cast<const std::uint8_t*>(readable_end));
}

std::size_t first_invalid_with(Kernel kernel, std::span<const std::string_view> texts,
                               const char* readable_end) noexcept {
  return first_invalid_of(kernels_of(kernel), texts, readable_end);
}

std::size_t valid_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad;
    const std::size_t n = sequence_at(text, i, bad);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

std::string to_valid_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad;
    const std::size_t n = sequence_at(text, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t scalar_count(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::vector<std::string_view> slice_by_scalars(std::string_view text, std::size_t max_scalars) {
  std::vector<std::string_view> pieces;
  if (max_scalars == 0) return pieces;
  std::size_t start = 0;
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool lead = (static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80;
    if (!lead) continue;
    if (scalars == max_scalars) {
      pieces.push_back(text.substr(start, i - start));
      start = i;
      scalars = 0;
    }
    ++scalars;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace vlim::common::utf8
