#pragma once
// The small files the download benchmarks fetch: 500 distinct files of 4 KB
// from the in-process range server (one thread, connections kept alive,
// each file's tag made once, as a real server caches it), and the folders
// they go to, in memory or on a disk.

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench/support/temp_files.h"
#include "tests/support/http_range_reply.h"
#include "tests/support/http_test_server.h"

namespace vlim::bench::small_files {

inline constexpr std::size_t kFiles = 500;
inline constexpr std::size_t kFileSize = 4096;
inline constexpr std::string_view kPrefix = "/small/";

// Made once and never destroyed: the server's thread serves them until the
// process ends.
inline const std::vector<test::ServedFile>& remote_files() {
  static const auto* files = [] {
    const std::string bytes = test::generated_file(kFiles * kFileSize);
    auto* made = new std::vector<test::ServedFile>;
    made->reserve(kFiles);
    for (std::size_t i = 0; i < kFiles; ++i) {
      made->emplace_back(bytes.substr(i * kFileSize, kFileSize));
    }
    return made;
  }();
  return *files;
}

inline test::HttpTestServer& server() {
  static test::HttpTestServer* s = [] {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    const auto& files = remote_files();
    auto* made = new test::HttpTestServer;
    made->handle([&files](const test::HttpRequestRecord& r) {
      std::size_t i = kFiles;
      const std::string_view target = r.target;
      if (target.starts_with(kPrefix)) {
        const char* first = target.data() + kPrefix.size();
        std::from_chars(first, target.data() + target.size(), i);
      }
      if (i >= kFiles) return test::HttpReply::with(404);
      return test::range_reply(files[i], r);
    });
    return made;
  }();
  return *s;
}

inline std::vector<std::string> urls() {
  std::vector<std::string> all;
  for (std::size_t i = 0; i < kFiles; ++i) {
    all.push_back(server().url(std::string(kPrefix) + std::to_string(i) + ".bin"));
  }
  return all;
}

// Where the files go: in memory (the temporary folder, moved to memory as
// the other benchmarks have it), or on a disk, as hosts have them: the
// temporary folder the run was given when it is on a disk, else the working
// folder; none when neither is.
enum class Files : std::int64_t { InMemory = 0, OnDisk = 1 };

// The disk folder's parent, chosen before the temporary folder is moved.
inline std::filesystem::path& disk_root() {
  static auto* root = new std::filesystem::path;
  return *root;
}

// Call before keep_temp_files_in_memory.
inline void choose_disk_root() {
  std::error_code ec;
  for (const auto& candidate :
       {std::filesystem::temp_directory_path(ec), std::filesystem::current_path(ec)}) {
    if (!candidate.empty() && !in_memory(candidate)) {
      disk_root() = candidate;
      return;
    }
  }
}

// The run's folder of `files`, made on first use and removed at exit.
inline const std::filesystem::path& folder(Files files, std::string_view stem) {
  if (files == Files::OnDisk) {
    static const RunTempPath on_disk(disk_root(), stem, "", RunTempPath::Kind::Folder);
    return on_disk.path();
  }
  static const RunTempPath in_memory(stem, "", RunTempPath::Kind::Folder);
  return in_memory.path();
}

}  // namespace vlim::bench::small_files
