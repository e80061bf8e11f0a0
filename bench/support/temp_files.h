#pragma once
// Temporary files of a benchmark in memory (/dev/shm, when there is one and
// TMPDIR is not set): on a disk every commit waits for its flush, which
// hides what a database benchmark measures behind the same few milliseconds.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vlim::bench {

inline void keep_temp_files_in_memory() {
  if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm")) {
    ::setenv("TMPDIR", "/dev/shm", 0);
  }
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
      : path_(std::filesystem::temp_directory_path() /
              (std::string(stem) + "-" + std::to_string(::getpid()) + std::string(suffix))) {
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
