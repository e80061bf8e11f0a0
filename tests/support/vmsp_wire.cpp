/*
 * Builds and parses link frames and the fields inside their payloads. frame() writes the length,
 * computes the checksum and scrambles the payload, with optional faults for testing a client's
 * refusals; FrameReader reverses this on a stream that may arrive in pieces. Feed bytes first,
 * then call next() until it returns nothing, then look at error(), which ends parsing for good.
 * Writer and Reader work on plain payloads, before scrambling and after descrambling.
 */
#include "tests/support/vmsp_wire.h"

#include <openssl/evp.h>

namespace vlim::test::wire {

namespace {
const std::array<std::uint8_t, 8> kKeys[3] = {
    {VLIM_VMSP_SCRAMBLE_KEY_0},
    {VLIM_VMSP_SCRAMBLE_KEY_1},
    {VLIM_VMSP_SCRAMBLE_KEY_2},
};
}  // namespace

std::array<std::uint8_t, 8> key_of(std::uint8_t mode) {
  if (mode == 0) return kKeys[0];
  if (mode == 1) return kKeys[1];
  return kKeys[2];
}

// XOR is its own inverse, so the same call scrambles and descrambles. The key restarts with each
// payload: byte 8 uses key[0] again.
Bytes scrambled(std::span<const std::uint8_t> payload, std::uint8_t mode) {
  const auto key = key_of(mode);
  Bytes out(payload.begin(), payload.end());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= key[i % 8];
  return out;
}

Bytes frame(std::uint8_t header, std::span<const std::uint8_t> payload, std::uint8_t mode,
            FrameFault fault) {
  Bytes length;
  std::size_t n = payload.size();
  while (true) {
    // Low group first: 300 gives 44 with the continuation bit, 0xAC, then 0x02. An empty payload
    // still writes one zero byte.
    std::uint8_t digit = n % 128;
    n /= 128;
    if (n > 0) digit |= 128;
    length.push_back(digit);
    if (n == 0) break;
  }
  if (fault == FrameFault::LongLength) {
    // Same value in a longer form: a length of 5 becomes 0x85 0x00.
    length.back() |= 128;
    length.push_back(0);
  } else if (fault == FrameFault::FiveByteLength) {
    // Replaces the real length. The checksum below covers these bytes, so the length field is the
    // only thing wrong.
    length = {0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  }
  std::uint8_t checksum = header;
  for (auto b : length) checksum ^= b;
  if (fault == FrameFault::BadChecksum) checksum ^= 0x10;

  Bytes out;
  out.reserve(2 + length.size() + payload.size());
  out.push_back(header);
  out.push_back(checksum);
  for (auto b : length) out.push_back(b);
  const auto key = key_of(mode);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ key[i % 8]);
  return out;
}

Writer& Writer::u8(std::uint8_t v) {
  out.push_back(v);
  return *this;
}
Writer& Writer::u16(std::uint16_t v) {
  return u8(v >> 8).u8(v & 0xFF);
}
Writer& Writer::u32(std::uint32_t v) {
  return u16(v >> 16).u16(v & 0xFFFF);
}
Writer& Writer::u64(std::uint64_t v) {
  return u32(v >> 32).u32(v & 0xFFFFFFFF);
}
Writer& Writer::str(std::string_view s) {
  // The count has sixteen bits, so a string must not exceed 65535 bytes.
  u16(static_cast<std::uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return *this;
}
Writer& Writer::raw(std::span<const std::uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
  return *this;
}

std::optional<std::uint8_t> Reader::u8() {
  if (pos + 1 > in.size()) return std::nullopt;
  return in[pos++];
}
std::optional<std::uint16_t> Reader::u16() {
  if (pos + 2 > in.size()) return std::nullopt;
  const std::uint16_t v = static_cast<std::uint16_t>(in[pos] * 256 + in[pos + 1]);
  pos += 2;
  return v;
}
std::optional<std::string> Reader::str() {
  const auto start = pos;
  const auto n = u16();
  if (!n || pos + *n > in.size()) {
    // Steps back over the count as well, so a failed read consumes nothing.
    pos = start;
    return std::nullopt;
  }
  std::string s(reinterpret_cast<const char*>(in.data() + pos), *n);
  pos += *n;
  return s;
}
std::optional<Bytes> Reader::take(std::size_t n) {
  if (pos + n > in.size()) return std::nullopt;
  Bytes b(in.begin() + static_cast<std::ptrdiff_t>(pos),
          in.begin() + static_cast<std::ptrdiff_t>(pos + n));
  pos += n;
  return b;
}
Bytes Reader::rest() {
  Bytes b(in.begin() + static_cast<std::ptrdiff_t>(std::min(pos, in.size())), in.end());
  pos = in.size();
  return b;
}

Bytes digest(std::span<const std::uint8_t> bytes) {
  // Fetched once: an implicit fetch for every frame costs more than the hash.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &size, md5 != nullptr ? md5 : EVP_md5(), nullptr);
  // The middle eight of MD5's sixteen bytes.
  return Bytes(md + 4, md + 12);
}

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
  if (start_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// Parses from start_ on every call and moves it only for a complete frame, so an unfinished one is
// simply tried again after the next feed().
std::optional<Frame> FrameReader::next() {
  const std::span<const std::uint8_t> unread = std::span<const std::uint8_t>(buf_).subspan(start_);
  if (error_ || unread.size() < 2) return std::nullopt;
  std::size_t length = 0;
  std::size_t multiplier = 1;
  std::size_t i = 2;
  std::uint8_t expected = unread[0];
  while (true) {
    // Checked before the four-byte limit, so a fourth length byte with its continuation bit set is
    // reported only once another byte has arrived.
    if (i >= unread.size()) return std::nullopt;
    if (i == 6) {
      error_ = "length field longer than four bytes";
      return std::nullopt;
    }
    const std::uint8_t b = unread[i++];
    expected ^= b;
    // 0xAC 0x02 gives 44 + 2 * 128 = 300.
    length += (b & 127) * multiplier;
    multiplier *= 128;
    if ((b & 128) == 0) {
      // A zero last group after others adds nothing to the length. A lone zero, where i is 3, is
      // the valid length of an empty payload.
      if (i > 3 && b == 0) {
        error_ = "length field not in its shortest form";
        return std::nullopt;
      }
      break;
    }
  }
  // Tested before waiting for the payload, so a corrupt length cannot leave the reader waiting for
  // bytes that never come.
  if (expected != unread[1]) {
    error_ = "checksum mismatch";
    return std::nullopt;
  }
  if (unread.size() < i + length) return std::nullopt;
  Frame f;
  f.header = unread[0];
  f.payload = scrambled(unread.subspan(i, length), mode_);
  start_ += i + length;
  return f;
}

}  // namespace vlim::test::wire
