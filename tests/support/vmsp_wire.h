#pragma once
// The test server's own view of link-protocol frames, written from the byte
// layout and sharing no code with the engine's codec, so that a fault the
// two would make alike cannot hide.
//
// Frame: header byte, checksum (header XOR each length byte), remaining
// length in 7-bit groups (low group first, bit 7 = more follows, at most four
// bytes), payload XOR-scrambled with the 8-byte key of the scramble mode.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlim::test::wire {

using Bytes = std::vector<std::uint8_t>;

// Key of a scramble mode: 0 and 1 their own, every other mode the third.
[[nodiscard]] std::array<std::uint8_t, 8> key_of(std::uint8_t mode);
[[nodiscard]] Bytes scrambled(std::span<const std::uint8_t> payload, std::uint8_t mode);

// How a frame is written. Everything but Correct makes a frame the client
// must refuse.
enum class FrameFault : std::uint8_t {
  Correct,
  BadChecksum,    // checksum off by one bit
  LongLength,     // one superfluous continuation byte, checksum over what is written
  FiveByteLength  // a fourth length byte with the continuation bit set
};

[[nodiscard]] Bytes frame(std::uint8_t header, std::span<const std::uint8_t> payload,
                          std::uint8_t mode, FrameFault fault = FrameFault::Correct);

// Field writer: big-endian integers, u16-counted strings.
struct Writer {
  Bytes out;
  Writer& u8(std::uint8_t v);
  Writer& u16(std::uint16_t v);
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& str(std::string_view s);
  Writer& raw(std::span<const std::uint8_t> b);
};

// Field reader that fails (nullopt) rather than read past the end.
struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16();
  std::optional<std::string> str();
  std::optional<Bytes> take(std::size_t n);
  Bytes rest();
};

// Bytes 4..11 of MD5.
[[nodiscard]] Bytes digest(std::span<const std::uint8_t> bytes);

struct Frame {
  std::uint8_t header = 0;
  Bytes payload;  // descrambled
};

// Cuts frames out of a byte stream. Taken frames only move a read position;
// the unread bytes move to the front once per feed, so many small frames cost
// time in proportion to their bytes.
class FrameReader {
 public:
  explicit FrameReader(std::uint8_t mode) : mode_(mode) {}
  void feed(std::span<const std::uint8_t> bytes);
  // A frame, nothing while incomplete; `error` is set (and stays) for a frame
  // with a wrong checksum or length field.
  std::optional<Frame> next();
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

 private:
  std::uint8_t mode_;
  Bytes buf_;
  std::size_t start_ = 0;  // first unread byte of buf_
  std::optional<std::string> error_;
};

}  // namespace vlim::test::wire
