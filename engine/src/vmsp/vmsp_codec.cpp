#include "engine/src/vmsp/vmsp_codec.h"

#include "engine/src/vmsp/scramble_kernels.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The key repeated over 64 bytes and 15 more: a chunk of 64 payload bytes is
// XORed as a whole, in vector registers, with the 64 pattern bytes that start
// at its offset mod 8; bytes that start at a position within a payload begin
// up to 7 bytes further in.
constexpr std::size_t kChunk = 64;
using Pattern = std::array<std::uint8_t, kChunk + 15>;

Pattern pattern_of(const ScrambleKey& key) noexcept {
  Pattern p;
  for (std::size_t j = 0; j < p.size(); ++j) p[j] = key[j % 8];
  return p;
}

const Pattern kPatterns[3] = {pattern_of(kKeys[0]), pattern_of(kKeys[1]), pattern_of(kKeys[2])};

constexpr std::size_t key_index(std::uint8_t mode) noexcept {
  return mode < 2 ? mode : 2;
}

// `W` bytes as one value: the widest register the build may use (64-bit
// lanes: AVX-512 XORs them without the byte-lane extension).
using V16 = std::uint64_t __attribute__((vector_size(16)));
using V32 = std::uint64_t __attribute__((vector_size(32)));
using V64 = std::uint64_t __attribute__((vector_size(64)));
template <std::size_t W>
using Vec = std::conditional_t<W == 64, V64, std::conditional_t<W == 32, V32, V16>>;

// A 64-byte chunk as 64 / W registers. The loops load the pattern into one
// before they start: read from memory on every chunk it would be read again
// after each store, as a store could have changed it.
template <std::size_t W>
struct Chunk {
  static constexpr std::size_t kCount = kChunk / W;
  Vec<W> v[kCount];

  __attribute__((always_inline)) void load(const std::uint8_t* p) noexcept {
    for (std::size_t j = 0; j < kCount; ++j) std::memcpy(&v[j], p + j * W, W);
  }
  __attribute__((always_inline)) void store(std::uint8_t* p) const noexcept {
    for (std::size_t j = 0; j < kCount; ++j) std::memcpy(p + j * W, &v[j], W);
  }
  __attribute__((always_inline)) void xor_with(const Chunk& k) noexcept {
    for (std::size_t j = 0; j < kCount; ++j) v[j] ^= k.v[j];
  }
};

// out[i] = in[i] ^ pattern[i mod 8]; `out` may equal `in`, start before it
// within the same bytes, or not overlap it. Every chunk is loaded before its
// result is stored, and a store lands only in front of the bytes loaded so
// far, so moving bytes to the front never overwrites one still to be read.
// The chunks start at the i where `grid + i` is a multiple of 64. In place,
// `grid` is the address: a store across two cache lines costs two, and a
// load of bytes just written by a copy in line-sized stores stalls unless it
// reads whole stores. Between two buffers the grid follows the source's
// lines for the same reason (bytes just received are read, the package's
// storage was not written recently), and in a frame that is being written
// it follows the frame's start, where a copy of the whole frame loads it. The
// first and last chunk, off the grid, are loaded before any store and stored
// last; where they overlap chunks on it they store the same bytes.
template <std::size_t W>
__attribute__((always_inline)) inline void xor_forward_with(const std::uint8_t* in,
                                                            std::uint8_t* out, std::size_t n,
                                                            const std::uint8_t* pattern,
                                                            std::size_t grid) noexcept {
  if (n < kChunk) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] ^ pattern[i % 8];
    return;
  }
  Chunk<W> head, tail, k;
  head.load(in);
  k.load(pattern);
  head.xor_with(k);
  const std::size_t last = n - kChunk;
  tail.load(in + last);
  k.load(pattern + last % 8);
  tail.xor_with(k);

  std::size_t i = (kChunk - grid % kChunk) % kChunk;
  k.load(pattern + i % 8);
  for (; i <= last; i += kChunk) {
    Chunk<W> a;
    a.load(in + i);
    a.xor_with(k);
    a.store(out + i);
  }
  head.store(out);
  tail.store(out + last);
}

// p[i + shift] = p[i] ^ pattern[i mod 64] for i from n - 1 down to 0. Each
// chunk is read whole before its shifted copy is written, and the shift is
// shorter than a chunk, so no byte is overwritten before it is read.
template <std::size_t W>
__attribute__((always_inline)) inline void xor_shift_back_with(
    std::uint8_t* p, std::size_t n, std::size_t shift, const std::uint8_t* pattern) noexcept {
  Chunk<W> k;
  k.load(pattern);
  std::size_t i = n;
  for (; i % kChunk != 0; --i) p[i - 1 + shift] = p[i - 1] ^ pattern[(i - 1) % kChunk];
  for (; i > 0; i -= kChunk) {
    Chunk<W> a;
    a.load(p + i - kChunk);
    a.xor_with(k);
    a.store(p + i - kChunk + shift);
  }
}

using XorForward = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t,
                            const std::uint8_t*, std::size_t) noexcept;
using XorShiftBack = void (*)(std::uint8_t*, std::size_t, std::size_t,
                              const std::uint8_t*) noexcept;
using XorLines = void (*)(std::uint8_t*, std::size_t, const std::uint8_t*) noexcept;

struct Kernels {
  XorForward forward;
  XorShiftBack shift_back;
  XorLines lines;
};

void xor_forward_portable(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                          const std::uint8_t* pattern, std::size_t grid) noexcept {
  xor_forward_with<16>(in, out, n, pattern, grid);
}
void xor_shift_back_portable(std::uint8_t* p, std::size_t n, std::size_t shift,
                             const std::uint8_t* pattern) noexcept {
  xor_shift_back_with<16>(p, n, shift, pattern);
}
// Builds without byte masks descramble in place with their forward loop.
void xor_lines_portable(std::uint8_t* p, std::size_t n, const std::uint8_t* pattern) noexcept {
  xor_forward_with<16>(p, p, n, pattern, reinterpret_cast<std::uintptr_t>(p));
}

// On x86-64 the loops are also built for AVX2 and AVX-512, in every build
// (sanitized ones too, so that tests run them); the widest build the
// processor runs is picked at first use.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VLIM_SCRAMBLE_X86 1
#define VLIM_TARGET_AVX2 __attribute__((target("avx2")))
#if defined(__clang__)
#define VLIM_TARGET_AVX512 \
  __attribute__((target("avx512f,avx512bw,bmi2"), min_vector_width(512)))
#else
#define VLIM_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,bmi2,prefer-vector-width=512")))
#endif

VLIM_TARGET_AVX2 void xor_forward_avx2(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                                       const std::uint8_t* pattern, std::size_t grid) noexcept {
  xor_forward_with<32>(in, out, n, pattern, grid);
}
VLIM_TARGET_AVX2 void xor_shift_back_avx2(std::uint8_t* p, std::size_t n, std::size_t shift,
                                          const std::uint8_t* pattern) noexcept {
  xor_shift_back_with<32>(p, n, shift, pattern);
}
VLIM_TARGET_AVX2 void xor_lines_avx2(std::uint8_t* p, std::size_t n,
                                     const std::uint8_t* pattern) noexcept {
  xor_forward_with<32>(p, p, n, pattern, reinterpret_cast<std::uintptr_t>(p));
}
VLIM_TARGET_AVX512 void xor_forward_avx512(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                                           const std::uint8_t* pattern, std::size_t grid) noexcept {
  xor_forward_with<64>(in, out, n, pattern, grid);
}
VLIM_TARGET_AVX512 void xor_shift_back_avx512(std::uint8_t* p, std::size_t n, std::size_t shift,
                                              const std::uint8_t* pattern) noexcept {
  xor_shift_back_with<64>(p, n, shift, pattern);
}
// p[0, n) XORed in place in whole, aligned 64-byte lines: the bytes of the
// first and last line outside the range are XORed with zero, i.e. stored
// back as they were. A line of bytes just received was stored whole by the
// copy that received it, and an aligned load of it takes its bytes straight
// from that store; a load across two stores, or a masked one, waits until
// the copy's stores have reached the cache. The caller owns every byte of
// the lines the range touches.
VLIM_TARGET_AVX512 void xor_lines_avx512(std::uint8_t* p, std::size_t n,
                                         const std::uint8_t* pattern) noexcept {
  if (n == 0) return;
  const auto off = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) % kChunk);
  std::uint8_t* const line = p - off;
  const std::size_t end = off + n;
  const std::size_t last = (end - 1) / kChunk;
  const __m512i k = _mm512_loadu_si512(pattern + (8 - off % 8) % 8);
  constexpr auto kAll = ~std::uint64_t{0};
  const __mmask64 tail = _bzhi_u64(kAll, static_cast<unsigned>((end - 1) % kChunk + 1));
  __mmask64 head = ~_bzhi_u64(kAll, off);
  if (last == 0) head &= tail;
  _mm512_store_si512(line,
                     _mm512_xor_si512(_mm512_load_si512(line), _mm512_maskz_mov_epi8(head, k)));
  if (last == 0) return;
  for (std::size_t j = 1; j < last; ++j) {
    std::uint8_t* const at = line + j * kChunk;
    _mm512_store_si512(at, _mm512_xor_si512(_mm512_load_si512(at), k));
  }
  std::uint8_t* const at = line + last * kChunk;
  _mm512_store_si512(at, _mm512_xor_si512(_mm512_load_si512(at), _mm512_maskz_mov_epi8(tail, k)));
}
#endif

Kernels kernels_of(ScrambleIsa isa) noexcept {
#ifdef VLIM_SCRAMBLE_X86
  if (scramble_isa_runs(isa)) {
    switch (isa) {
      case ScrambleIsa::Avx512:
        return {xor_forward_avx512, xor_shift_back_avx512, xor_lines_avx512};
      case ScrambleIsa::Avx2: return {xor_forward_avx2, xor_shift_back_avx2, xor_lines_avx2};
      case ScrambleIsa::Portable: break;
    }
  }
#else
  static_cast<void>(isa);
#endif
  return {xor_forward_portable, xor_shift_back_portable, xor_lines_portable};
}

// The widest build the processor runs, chosen on the first call of either
// loop and kept in plain function pointers: every later call costs one
// indirect call, without the guard of a function-local static. Each pointer
// starts at a resolver that stores both and runs its own loop; threads that
// race there store the same values.
void resolve_forward(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                     const std::uint8_t* pattern, std::size_t grid) noexcept;
void resolve_shift_back(std::uint8_t* p, std::size_t n, std::size_t shift,
                        const std::uint8_t* pattern) noexcept;

std::atomic<XorForward> g_forward{resolve_forward};
std::atomic<XorShiftBack> g_shift_back{resolve_shift_back};

const Kernels& resolve() noexcept {
  static const Kernels kernels = kernels_of(scramble_isa_in_use());
  g_forward.store(kernels.forward, std::memory_order_relaxed);
  g_shift_back.store(kernels.shift_back, std::memory_order_relaxed);
  return kernels;
}

void resolve_forward(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                     const std::uint8_t* pattern, std::size_t grid) noexcept {
  resolve().forward(in, out, n, pattern, grid);
}
void resolve_shift_back(std::uint8_t* p, std::size_t n, std::size_t shift,
                        const std::uint8_t* pattern) noexcept {
  resolve().shift_back(p, n, shift, pattern);
}

inline void xor_forward(const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                        const std::uint8_t* pattern, std::size_t grid) noexcept {
  g_forward.load(std::memory_order_relaxed)(in, out, n, pattern, grid);
}
inline void xor_shift_back(std::uint8_t* p, std::size_t n, std::size_t shift,
                           const std::uint8_t* pattern) noexcept {
  g_shift_back.load(std::memory_order_relaxed)(p, n, shift, pattern);
}

}  // namespace

bool scramble_isa_runs(ScrambleIsa isa) noexcept {
  switch (isa) {
    case ScrambleIsa::Portable: return true;
#ifdef VLIM_SCRAMBLE_X86
    case ScrambleIsa::Avx2: __builtin_cpu_init(); return __builtin_cpu_supports("avx2");
    case ScrambleIsa::Avx512:
      // The byte masks of the lines kernel need the byte-lane extension.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("bmi2");
#else
    default: return false;
#endif
  }
  return false;
}

ScrambleIsa scramble_isa_in_use() noexcept {
  for (const ScrambleIsa isa : {ScrambleIsa::Avx512, ScrambleIsa::Avx2}) {
    if (scramble_isa_runs(isa)) return isa;
  }
  return ScrambleIsa::Portable;
}

void scramble_copy_with(ScrambleIsa isa, std::span<const std::uint8_t> in, std::uint8_t* out,
                        std::uint8_t mode) noexcept {
  kernels_of(isa).forward(in.data(), out, in.size(), kPatterns[key_index(mode)].data(),
                          reinterpret_cast<std::uintptr_t>(in.data()));
}

void scramble_lines_with(ScrambleIsa isa, std::uint8_t* p, std::size_t n,
                         std::uint8_t mode) noexcept {
  kernels_of(isa).lines(p, n, kPatterns[key_index(mode)].data());
}

void scramble_shift_back_with(ScrambleIsa isa, std::uint8_t* p, std::size_t n, std::size_t shift,
                              std::uint8_t mode) noexcept {
  kernels_of(isa).shift_back(p, n, shift, kPatterns[key_index(mode)].data());
}

const ScrambleKey& scramble_key(std::uint8_t mode) noexcept {
  return kKeys[key_index(mode)];
}

void scramble_copy(std::span<const std::uint8_t> in, std::uint8_t* out,
                   std::uint8_t mode) noexcept {
  xor_forward(in.data(), out, in.size(), kPatterns[key_index(mode)].data(),
              reinterpret_cast<std::uintptr_t>(in.data()));
}

void scramble_copy_at(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t mode,
                      std::size_t position) noexcept {
  xor_forward(in.data(), out, in.size(), kPatterns[key_index(mode)].data() + position % 8,
              reinterpret_cast<std::uintptr_t>(in.data()));
}

Scrambler::Scrambler(std::uint8_t mode) noexcept
    : kernel_(resolve().forward),
      lines_(resolve().lines),
      pattern_(kPatterns[key_index(mode)].data()) {}

void scramble(std::span<std::uint8_t> bytes, std::uint8_t mode) noexcept {
  scramble_copy(bytes, bytes.data(), mode);
}

VmspResult<LengthField> encode_length(std::size_t length) noexcept {
  if (length > kMaxRemainingLength) return std::unexpected(VmspError::PayloadTooLarge);
  return length_field(length);
}

namespace {

// Header byte, checksum and length field of a payload of `n` bytes (at most
// kMaxRemainingLength) at the front of `out`; returns their size.
std::size_t write_prefix(std::uint8_t header, std::size_t n, std::uint8_t* out) noexcept {
  // Written byte by byte: assembling the field elsewhere and copying it
  // stalls on the partial stores.
  std::uint8_t* q = out + 2;
  std::uint8_t checksum = header;
  do {
    auto group = static_cast<std::uint8_t>(n & 0x7F);
    n >>= 7;
    if (n > 0) group |= 0x80;
    checksum ^= group;
    *q++ = group;
  } while (n > 0);
  out[0] = header;
  out[1] = checksum;
  return static_cast<std::size_t>(q - out);
}

}  // namespace

VmspResult<std::vector<std::uint8_t>> vmsp_encode(std::uint8_t header,
                                                  std::vector<std::uint8_t> payload,
                                                  std::uint8_t mode) {
  const std::size_t n = payload.size();
  if (n > kMaxRemainingLength) return std::unexpected(VmspError::PayloadTooLarge);
  const std::size_t size = frame_size(n);
  if (payload.capacity() < size) {
    // Growing would copy the payload once and scramble it in a second pass;
    // a new buffer takes it in one.
    std::vector<std::uint8_t> frame;
    if (auto done = vmsp_encode_into(header, payload, mode, frame); !done) {
      return std::unexpected(done.error());
    }
    return frame;
  }

  // The payload vector becomes the frame: grow it by the prefix, then move
  // and scramble every byte in one backward pass.
  payload.resize(size);
  std::uint8_t* p = payload.data();
  xor_shift_back(p, n, size - n, kPatterns[key_index(mode)].data());
  write_prefix(header, n, p);
  return payload;
}

namespace {

// Encodes into a kept buffer of either storage.
template <class Bytes>
VmspResult<void> encode_into(std::uint8_t header, std::span<const std::uint8_t> payload,
                             std::uint8_t mode, Bytes& frame) {
  const std::size_t n = payload.size();
  if (n > kMaxRemainingLength) return std::unexpected(VmspError::PayloadTooLarge);
  // Only bytes beyond the buffer's current size are cleared by the resize;
  // a buffer that has the size already is not resized at all (the call is
  // not inlined).
  if (const std::size_t size = frame_size(n); frame.size() != size) frame.resize(size);
  std::uint8_t* p = frame.data();
  const std::size_t prefix = write_prefix(header, n, p);
  // The payload's chunks follow the frame's lines, not the buffer's: a copy
  // of the frame into a socket or a reader loads it from its first byte.
  xor_forward(payload.data(), p + prefix, n, kPatterns[key_index(mode)].data(), prefix);
  return {};
}

}  // namespace

VmspResult<void> vmsp_encode_into(std::uint8_t header, std::span<const std::uint8_t> payload,
                                  std::uint8_t mode, std::vector<std::uint8_t>& frame) {
  return encode_into(header, payload, mode, frame);
}

VmspResult<void> vmsp_encode_into(std::uint8_t header, std::span<const std::uint8_t> payload,
                                  std::uint8_t mode, FrameBytes& frame) {
  return encode_into(header, payload, mode, frame);
}

}  // namespace vlim
