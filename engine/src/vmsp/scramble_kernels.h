#pragma once
// The payload scramble is built for several instruction sets; the codec uses
// the widest one the processor runs. Each build can be asked for by name, so
// that tests hold every build the processor runs against the portable one.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vlim {

enum class ScrambleIsa : std::uint8_t { Portable, Avx2, Avx512 };

// True when `isa` is built in and this processor runs it (Portable always).
[[nodiscard]] bool scramble_isa_runs(ScrambleIsa isa) noexcept;
// The build the codec uses.
[[nodiscard]] ScrambleIsa scramble_isa_in_use() noexcept;

// scramble_copy with the given build (the portable one when `isa` does not
// run here).
void scramble_copy_with(ScrambleIsa isa, std::span<const std::uint8_t> in, std::uint8_t* out,
                        std::uint8_t mode) noexcept;
// Scrambler::in_lines with the given build: p[0, n) in place, in whole
// 64-byte lines (the caller owns every byte of them).
void scramble_lines_with(ScrambleIsa isa, std::uint8_t* p, std::size_t n,
                         std::uint8_t mode) noexcept;
// Moves p[0, n) to p[shift, shift + n), scrambling it on the way (0 < shift
// < 64), with the given build: the backward pass of in-place encoding.
void scramble_shift_back_with(ScrambleIsa isa, std::uint8_t* p, std::size_t n, std::size_t shift,
                              std::uint8_t mode) noexcept;

}  // namespace vlim
