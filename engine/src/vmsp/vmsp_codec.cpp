#include "engine/src/vmsp/vmsp_codec.h"

#include <cstring>

#if !defined(VLIM_VMSP_SCRAMBLE_KEY_0) || !defined(VLIM_VMSP_SCRAMBLE_KEY_1) || \
    !defined(VLIM_VMSP_SCRAMBLE_KEY_2)
#error "the scramble keys come from the build configuration (cmake/vmsp_keys.cmake)"
#endif

namespace vlim {

namespace {

const ScrambleKey kKeys[3] = {
    {VLIM_VMSP_SCRAMBLE_KEY_0},
    {VLIM_VMSP_SCRAMBLE_KEY_1},
    {VLIM_VMSP_SCRAMBLE_KEY_2},
};

// The key repeated over 64 bytes: a block of 64 payload bytes is XORed with
// it as a whole, which the compiler turns into vector instructions.
constexpr std::size_t kChunk = 64;
using Pattern = std::array<std::uint8_t, kChunk>;

Pattern pattern_of(const ScrambleKey& key) noexcept {
  Pattern p;
  for (std::size_t j = 0; j < kChunk; ++j) p[j] = key[j % 8];
  return p;
}

const Pattern kPatterns[3] = {pattern_of(kKeys[0]), pattern_of(kKeys[1]), pattern_of(kKeys[2])};

constexpr std::size_t key_index(std::uint8_t mode) noexcept {
  return mode < 2 ? mode : 2;
}

// Where the toolchain can, the two loops are also built for AVX2 and the
// faster build is picked when the program loads.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VLIM_SCRAMBLE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VLIM_SCRAMBLE_CLONES
#endif

// 32 bytes as one value; on targets without 32-byte registers the compiler
// splits the operations.
using V32 = std::uint8_t __attribute__((vector_size(32)));

// Loads a 64-byte chunk, XORs it with the pattern and stores it at `out`; the
// whole chunk is loaded before anything is stored.
inline __attribute__((always_inline)) void xor_chunk(const std::uint8_t* in, std::uint8_t* out,
                                                     const std::uint8_t* pattern) noexcept {
  V32 a, b, ka, kb;
  std::memcpy(&a, in, 32);
  std::memcpy(&b, in + 32, 32);
  std::memcpy(&ka, pattern, 32);
  std::memcpy(&kb, pattern + 32, 32);
  a ^= ka;
  b ^= kb;
  std::memcpy(out, &a, 32);
  std::memcpy(out + 32, &b, 32);
}

// out[i] = in[i] ^ pattern[i mod 64]; `out` may equal `in`.
VLIM_SCRAMBLE_CLONES void xor_forward(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                                      const std::uint8_t* pattern) noexcept {
  std::size_t i = 0;
  for (; i + kChunk <= n; i += kChunk) xor_chunk(in + i, out + i, pattern);
  for (; i < n; ++i) out[i] = in[i] ^ pattern[i % kChunk];
}

// p[i + shift] = p[i] ^ pattern[i mod 64] for i from n - 1 down to 0. Each
// chunk is read whole before its shifted copy is written, and the shift is
// shorter than a chunk, so no byte is overwritten before it is read.
VLIM_SCRAMBLE_CLONES void xor_shift_back(std::uint8_t* p, std::size_t n, std::size_t shift,
                                         const std::uint8_t* pattern) noexcept {
  std::size_t i = n;
  for (; i % kChunk != 0; --i) p[i - 1 + shift] = p[i - 1] ^ pattern[(i - 1) % kChunk];
  for (; i > 0; i -= kChunk) xor_chunk(p + i - kChunk, p + i - kChunk + shift, pattern);
}

}  // namespace

const ScrambleKey& scramble_key(std::uint8_t mode) noexcept {
  return kKeys[key_index(mode)];
}

void scramble_copy(std::span<const std::uint8_t> in, std::uint8_t* out,
                   std::uint8_t mode) noexcept {
  xor_forward(in.data(), out, in.size(), kPatterns[key_index(mode)].data());
}

void scramble(std::span<std::uint8_t> bytes, std::uint8_t mode) noexcept {
  scramble_copy(bytes, bytes.data(), mode);
}

VmspResult<LengthField> encode_length(std::size_t length) noexcept {
  if (length > kMaxRemainingLength) return std::unexpected(VmspError::PayloadTooLarge);
  return length_field(length);
}

VmspResult<std::vector<std::uint8_t>> vmsp_encode(std::uint8_t header,
                                                  std::vector<std::uint8_t> payload,
                                                  std::uint8_t mode) {
  const std::size_t n = payload.size();
  if (n > kMaxRemainingLength) return std::unexpected(VmspError::PayloadTooLarge);
  const LengthField length = length_field(n);
  std::uint8_t checksum = header;
  for (std::size_t i = 0; i < length.size; ++i) checksum ^= length.bytes[i];

  // The payload vector becomes the frame: grow it by the prefix, then move
  // and scramble every byte in one backward pass.
  const std::size_t prefix = 2 + length.size;
  payload.resize(n + prefix);
  std::uint8_t* p = payload.data();
  xor_shift_back(p, n, prefix, kPatterns[key_index(mode)].data());
  p[0] = header;
  p[1] = checksum;
  std::memcpy(p + 2, length.bytes.data(), length.size);
  return payload;
}

}  // namespace vlim
