#pragma once
// Small blocking file helpers of the download code: opening, and writes that
// either put every byte or fail.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include "common/unique_fd.h"

namespace vlim::download_io {

using common::UniqueFd;

// floor(done × 100 ÷ total) without overflow, at most 100; 100 when total is
// 0.
[[nodiscard]] inline std::uint8_t percent_of(std::uint64_t done, std::uint64_t total) noexcept {
  __extension__ using Wide = unsigned __int128;
  if (total == 0 || done >= total) return 100;
  return static_cast<std::uint8_t>(static_cast<Wide>(done) * 100 / total);
}

// Opens `path` with `flags` | O_CLOEXEC, retrying on EINTR.
[[nodiscard]] UniqueFd open_file(const char* path, int flags, mode_t mode = 0666) noexcept;

// Writes every byte at the file position; false on an error or a write that
// takes nothing.
[[nodiscard]] bool write_all(int fd, std::span<const char> bytes) noexcept;
// Writes every byte at `offset`; the same rules.
[[nodiscard]] bool pwrite_all(int fd, std::span<const char> bytes, std::uint64_t offset) noexcept;

// Moves `from` to `to` unless something exists at `to`: 0, or the errno
// (EEXIST when `to` is taken).
[[nodiscard]] int move_no_replace(const char* from, const char* to) noexcept;

}  // namespace vlim::download_io
