#pragma once
// The frame layer of the link protocol, as pure functions over bytes.
//
// A frame is: header byte, checksum byte, remaining length (1 to 4 bytes, 7
// bits each, least significant group first, bit 7 set when another byte
// follows, always the shortest form), then the payload XOR-scrambled with an
// 8-byte key. The checksum is the header byte XOR every length byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "engine/src/vmsp/vmsp_error.h"

namespace vlim {

// Largest payload a frame can carry: what four length bytes can say.
inline constexpr std::size_t kMaxRemainingLength = (std::size_t{1} << 28) - 1;
// Header byte, checksum and the longest length field.
inline constexpr std::size_t kMaxFramePrefix = 6;

using ScrambleKey = std::array<std::uint8_t, 8>;

// The deployment's key for a scramble mode (the engine's cloud type): 0 the
// first key, 1 the second, every other value the third.
[[nodiscard]] const ScrambleKey& scramble_key(std::uint8_t mode) noexcept;

// XORs byte i of `bytes` with byte (i mod 8) of the mode's key, in place; the
// same call descrambles.
void scramble(std::span<std::uint8_t> bytes, std::uint8_t mode) noexcept;
// As `scramble`, writing to `out` (same size as `in`; may be the same bytes).
void scramble_copy(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t mode) noexcept;
// As `scramble_copy` for bytes that stand at `position` in a payload: byte i
// is XORed with key byte ((position + i) mod 8). `out` may also start before
// `in` within the same bytes: they are then moved to the front as they are
// scrambled.
void scramble_copy_at(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t mode,
                      std::size_t position) noexcept;

// The scramble of one mode with the build the processor runs, looked up once:
// for a reader that descrambles every frame of a connection with one key, a
// call is one indirect call, with nothing to choose on the way.
class Scrambler {
 public:
  using Kernel = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                          const std::uint8_t* pattern, std::size_t grid) noexcept;
  using LinesKernel = void (*)(std::uint8_t* p, std::size_t n,
                               const std::uint8_t* pattern) noexcept;

  explicit Scrambler(std::uint8_t mode) noexcept;

  // As `scramble(bytes, mode)`.
  void operator()(std::span<std::uint8_t> bytes) const noexcept {
    kernel_(bytes.data(), bytes.data(), bytes.size(), pattern_,
            reinterpret_cast<std::uintptr_t>(bytes.data()));
  }
  // As `scramble(bytes, mode)` for bytes whose 64-byte lines (of the address
  // grid: from `bytes.data()` rounded down to a multiple of 64 to its end
  // rounded up) all belong to the caller: where the processor has byte masks
  // the lines are loaded and stored whole, the bytes around `bytes` stored
  // back unchanged, so that each load takes its bytes from a single earlier
  // store of the line (the copy that received them). For bytes just received
  // into a buffer that starts frames on a line.
  void in_lines(std::span<std::uint8_t> bytes) const noexcept {
    lines_(bytes.data(), bytes.size(), pattern_);
  }
  // As `scramble_copy_at(in, out, mode, position)`.
  void copy_at(std::span<const std::uint8_t> in, std::uint8_t* out,
               std::size_t position) const noexcept {
    kernel_(in.data(), out, in.size(), pattern_ + position % 8,
            reinterpret_cast<std::uintptr_t>(in.data()));
  }

 private:
  Kernel kernel_;
  LinesKernel lines_;
  const std::uint8_t* pattern_;  // the key repeated, from its first byte
};

// Remaining-length field of a payload size.
struct LengthField {
  std::array<std::uint8_t, 4> bytes{};
  std::uint8_t size = 0;
  [[nodiscard]] std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), size}; }
};

// The shortest encoding of a length already known to be at most
// kMaxRemainingLength (higher bits are ignored).
[[nodiscard]] constexpr LengthField length_field(std::size_t length) noexcept {
  length &= kMaxRemainingLength;
  LengthField field;
  do {
    auto group = static_cast<std::uint8_t>(length & 0x7F);
    length >>= 7;
    if (length > 0) group |= 0x80;
    field.bytes[field.size++] = group;
  } while (length > 0);
  return field;
}

// The shortest encoding of `length`; PayloadTooLarge above kMaxRemainingLength.
[[nodiscard]] VmspResult<LengthField> encode_length(std::size_t length) noexcept;

// Bytes the frame of a payload of `payload_size` bytes (at most
// kMaxRemainingLength) takes.
[[nodiscard]] constexpr std::size_t frame_size(std::size_t payload_size) noexcept {
  const std::size_t length_bytes = payload_size < (std::size_t{1} << 7)    ? 1
                                   : payload_size < (std::size_t{1} << 14) ? 2
                                   : payload_size < (std::size_t{1} << 21) ? 3
                                                                           : 4;
  return 2 + length_bytes + payload_size;
}

// The complete frame of a payload (scrambled on the way). Refuses a payload
// over kMaxRemainingLength instead of writing a wrong length.
[[nodiscard]] VmspResult<std::vector<std::uint8_t>> vmsp_encode(std::uint8_t header,
                                                                std::vector<std::uint8_t> payload,
                                                                std::uint8_t mode);

// As `vmsp_encode`, but `frame` becomes the frame and `payload` is only read:
// a write buffer kept from frame to frame keeps its storage, so sending
// allocates nothing once the buffer has grown to the usual frame size. Prefix
// and scrambled payload are written in one pass. On failure `frame` is left
// as it was. `payload` must not lie in `frame`.
[[nodiscard]] VmspResult<void> vmsp_encode_into(std::uint8_t header,
                                                std::span<const std::uint8_t> payload,
                                                std::uint8_t mode,
                                                std::vector<std::uint8_t>& frame);

// Storage that starts at a cache-line boundary.
template <class T>
struct LineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};

  LineAllocator() noexcept = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), kAlign));
  }
  void deallocate(T* p, std::size_t n) noexcept { ::operator delete(p, n * sizeof(T), kAlign); }

  template <class U>
  bool operator==(const LineAllocator<U>&) const noexcept {
    return true;
  }
};

// A link's write buffer. A frame that starts on a cache line is written in
// whole-line stores, and a copy of it (the socket's) loads whole stores: a
// load that spans two stores just made cannot take their bytes until both
// have reached the cache.
using FrameBytes = std::vector<std::uint8_t, LineAllocator<std::uint8_t>>;

// As above, into a line-aligned write buffer.
[[nodiscard]] VmspResult<void> vmsp_encode_into(std::uint8_t header,
                                                std::span<const std::uint8_t> payload,
                                                std::uint8_t mode, FrameBytes& frame);

}  // namespace vlim
