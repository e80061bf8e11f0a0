#pragma once
// Temporary files of a benchmark in memory: on a disk every commit waits for
// its flush, which hides what a database benchmark measures behind the same
// few milliseconds (push dispatch over a store on a disk measured 82 pushes
// a second against 2,500 in memory). So they stay in memory whatever TMPDIR
// says, and the figures of two machines compare.

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vlim::bench {

// Whether `folder` lies in memory (tmpfs, ramfs).
inline bool in_memory(const std::filesystem::path& folder) {
  struct statfs fs {};
  return ::statfs(folder.c_str(), &fs) == 0 &&
         (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

// Points TMPDIR at /dev/shm unless the temporary folder is in memory
// already, saying so on standard error when it sets aside a TMPDIR of the
// caller's; says that the figures include the disk's flushes when there is
// no folder in memory.
inline void keep_temp_files_in_memory() {
  std::error_code ec;
  const std::filesystem::path current = std::filesystem::temp_directory_path(ec);
  if (!ec && in_memory(current)) return;
  const char* asked = std::getenv("TMPDIR");
  if (in_memory("/dev/shm")) {
    if (asked != nullptr && *asked != '\0') {
      std::fprintf(
          stderr,
          "bench: temporary files go to /dev/shm, not to TMPDIR %s, which is not in memory\n",
          asked);
    }
    ::setenv("TMPDIR", "/dev/shm", 1);
    return;
  }
  std::fprintf(stderr,
               "bench: no folder in memory: temporary files go to %s, and the database figures "
               "include its flushes\n",
               current.c_str());
}

// "<stem>-<pid><suffix>" in the temporary folder, removed with everything in
// it when this object goes. Held in a function-local static, it goes when the
// process exits normally, in order with the other statics. (A clean-up
// registered with std::atexit while such a static is still being built runs
// only after the static is destroyed, and leaves the path behind.)
class RunTempPath {
 public:
  enum class Kind : bool { File, Folder };  // a Folder is made at once

  RunTempPath(std::string_view stem, std::string_view suffix, Kind kind)
      : RunTempPath(std::filesystem::temp_directory_path(), stem, suffix, kind) {}
  // The same under `root` instead of the temporary folder.
  RunTempPath(const std::filesystem::path& root, std::string_view stem, std::string_view suffix,
              Kind kind)
      : path_(root / (std::string(stem) + "-" + std::to_string(::getpid()) + std::string(suffix))) {
    if (kind == Kind::Folder) std::filesystem::create_directories(path_);
  }
  ~RunTempPath() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  RunTempPath(const RunTempPath&) = delete;
  RunTempPath& operator=(const RunTempPath&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vlim::bench
