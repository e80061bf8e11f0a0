#pragma once
// Temporary files of a benchmark in memory (/dev/shm, when there is one and
// TMPDIR is not set): on a disk every commit waits for its flush, which
// hides what a database benchmark measures behind the same few milliseconds.

#include <cstdlib>
#include <filesystem>

namespace vlim::bench {

inline void keep_temp_files_in_memory() {
  if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm")) {
    ::setenv("TMPDIR", "/dev/shm", 0);
  }
}

}  // namespace vlim::bench
