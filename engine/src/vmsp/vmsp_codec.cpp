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

}  // namespace

const ScrambleKey& scramble_key(std::uint8_t mode) noexcept {
  return kKeys[mode < 2 ? mode : 2];
}

void scramble_copy(std::span<const std::uint8_t> in, std::uint8_t* out,
                   const ScrambleKey& key) noexcept {
  // Whole 8-byte words first: loading the key as a word in memory order keeps
  // byte i paired with key byte i mod 8 whatever the machine's byte order.
  std::uint64_t k;
  std::memcpy(&k, key.data(), 8);
  const std::uint8_t* src = in.data();
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) out[i] = src[i] ^ key[i & 7];
}

void scramble(std::span<std::uint8_t> bytes, std::uint8_t mode) noexcept {
  scramble_copy(bytes, bytes.data(), scramble_key(mode));
}

VmspResult<LengthField> encode_length(std::size_t length) noexcept {
  if (length > kMaxRemainingLength) return std::unexpected(VmspError::PayloadTooLarge);
  LengthField field;
  do {
    auto group = static_cast<std::uint8_t>(length & 0x7F);
    length >>= 7;
    if (length > 0) group |= 0x80;
    field.bytes[field.size++] = group;
  } while (length > 0);
  return field;
}

VmspResult<std::vector<std::uint8_t>> vmsp_encode(std::uint8_t header,
                                                  std::vector<std::uint8_t> payload,
                                                  std::uint8_t mode) {
  const auto length = encode_length(payload.size());
  if (!length) return std::unexpected(length.error());
  std::uint8_t checksum = header;
  for (const auto b : length->view()) checksum ^= b;

  const std::size_t prefix = 2 + length->size;
  scramble(payload, mode);
  // The payload vector becomes the frame: one move of its bytes, no second
  // buffer.
  payload.insert(payload.begin(), prefix, 0);
  payload[0] = header;
  payload[1] = checksum;
  std::memcpy(payload.data() + 2, length->bytes.data(), length->size);
  return payload;
}

}  // namespace vlim
