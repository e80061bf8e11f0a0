/*
 * Thin wrappers over the POSIX open, write and rename calls that hide interrupted and partial
 * system calls and report failure by return value.
 */
#include "engine/src/network/http/download/download_io.h"

#include <stdio.h>

#include <cerrno>

namespace vlim::download_io {

UniqueFd open_file(const char* path, int flags, mode_t mode) noexcept {
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

bool write_all(int fd, std::span<const char> bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool pwrite_all(int fd, std::span<const char> bytes, std::uint64_t offset) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    // Unlike write, pwrite leaves the file position alone, so the offset must advance with the
    // span: if 4 of 10 bytes at offset 100 are taken, the next call puts 6 at 104.
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

int move_no_replace(const char* from, const char* to) noexcept {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Other errors, EEXIST among them, are final answers; only these two lead to the link fallback.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link also fails on an existing
  // name, atomically.
  if (::link(from, to) != 0) return errno;
  ::unlink(from);
  return 0;
}

}  // namespace vlim::download_io
