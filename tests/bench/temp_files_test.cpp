// The benchmarks' temporary files stay in memory whatever TMPDIR says: a
// TMPDIR on a disk is set aside (with a line that says so) for /dev/shm, one
// in memory is kept, and none means /dev/shm when /tmp is on a disk.

#include "bench/support/temp_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vlim::bench {
namespace {

namespace fs = std::filesystem;

// TMPDIR as the case sets it, given back at the end.
class TmpDir {
 public:
  explicit TmpDir(const std::optional<std::string>& value) {
    if (const char* was = std::getenv("TMPDIR")) was_ = was;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~TmpDir() {
    if (was_) {
      ::setenv("TMPDIR", was_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TmpDir(const TmpDir&) = delete;
  TmpDir& operator=(const TmpDir&) = delete;

 private:
  std::optional<std::string> was_;
};

std::optional<std::string> tmpdir() {
  const char* now = std::getenv("TMPDIR");
  return now != nullptr ? std::optional<std::string>(now) : std::nullopt;
}

TEST(BenchTempFiles, StayInMemoryWhateverTmpdirSays) {
  if (!in_memory("/dev/shm")) GTEST_SKIP() << "no /dev/shm in memory here";
  // A folder on a disk: the build's, unless it is in memory itself.
  const fs::path disk = fs::current_path();
  if (in_memory(disk)) GTEST_SKIP() << disk << " is in memory";
  const fs::path memory = fs::path("/dev/shm") / ("bench-temp-" + std::to_string(::getpid()));
  fs::create_directories(memory);
  const bool tmp_on_disk = !in_memory("/tmp");

  const struct {
    const char* name;
    std::optional<std::string> asked;
    std::optional<std::string> then;
    bool said;
  } cases[] = {
      {"on a disk", disk.string(), "/dev/shm", true},
      {"in memory", memory.string(), memory.string(), false},
      {"unset", std::nullopt, tmp_on_disk ? std::optional<std::string>("/dev/shm") : std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TmpDir set(c.asked);
    testing::internal::CaptureStderr();
    keep_temp_files_in_memory();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tmpdir(), c.then);
    if (c.said) {
      EXPECT_EQ(said, "bench: temporary files go to /dev/shm, not to TMPDIR " + disk.string() +
                          ", which is not in memory\n");
    } else {
      EXPECT_EQ(said, "");
    }
    EXPECT_TRUE(in_memory(fs::temp_directory_path()));
  }
  fs::remove_all(memory);
}

}  // namespace
}  // namespace vlim::bench
