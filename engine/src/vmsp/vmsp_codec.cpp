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

// 16 key bytes (the key twice): XORing whole blocks compiles to vector
// instructions on every target.
using Block = std::uint8_t __attribute__((vector_size(16)));

Block block_of(const ScrambleKey& key) noexcept {
  Block b;
  for (int j = 0; j < 16; ++j) b[j] = key[j & 7];
  return b;
}

const Block kBlocks[3] = {block_of(kKeys[0]), block_of(kKeys[1]), block_of(kKeys[2])};

constexpr std::size_t key_index(std::uint8_t mode) noexcept {
  return mode < 2 ? mode : 2;
}

// out[0..16) = in[0..16) ^ kb; `out` may overlap `in`: the block is read
// whole before it is written.
inline void xor_block(const std::uint8_t* in, std::uint8_t* out, const Block& kb) noexcept {
  Block b;
  std::memcpy(&b, in, sizeof b);
  b ^= kb;
  std::memcpy(out, &b, sizeof b);
}

// Four blocks at once: all four are loaded before any is stored, which keeps
// the overlap rule of xor_block for 64 bytes and lets the loads run ahead.
inline void xor_chunk(const std::uint8_t* in, std::uint8_t* out, const Block& kb) noexcept {
  Block b[4];
  std::memcpy(b, in, sizeof b);
  b[0] ^= kb;
  b[1] ^= kb;
  b[2] ^= kb;
  b[3] ^= kb;
  std::memcpy(out, b, sizeof b);
}

}  // namespace

const ScrambleKey& scramble_key(std::uint8_t mode) noexcept {
  return kKeys[key_index(mode)];
}

void scramble_copy(std::span<const std::uint8_t> in, std::uint8_t* out,
                   std::uint8_t mode) noexcept {
  const ScrambleKey& key = kKeys[key_index(mode)];
  const Block& kb = kBlocks[key_index(mode)];
  const std::uint8_t* src = in.data();
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) xor_chunk(src + i, out + i, kb);
  for (; i + 16 <= n; i += 16) xor_block(src + i, out + i, kb);
  for (; i < n; ++i) out[i] = src[i] ^ key[i & 7];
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
  // and scramble every byte in one backward pass. Each block is read whole
  // before its shifted copy is written, and the prefix is shorter than a
  // block, so no byte is overwritten before it is read.
  const std::size_t prefix = 2 + length.size;
  payload.resize(n + prefix);
  std::uint8_t* p = payload.data();
  const ScrambleKey& key = kKeys[key_index(mode)];
  const Block& kb = kBlocks[key_index(mode)];
  std::size_t i = n;
  for (; i % 16 != 0; --i) p[i - 1 + prefix] = p[i - 1] ^ key[(i - 1) & 7];
  for (; i % 64 != 0; i -= 16) xor_block(p + i - 16, p + i - 16 + prefix, kb);
  for (; i > 0; i -= 64) xor_chunk(p + i - 64, p + i - 64 + prefix, kb);
  p[0] = header;
  p[1] = checksum;
  std::memcpy(p + 2, length.bytes.data(), length.size);
  return payload;
}

}  // namespace vlim
