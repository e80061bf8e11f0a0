#pragma once
// A file written as one gzip member (RFC 1952): deflate level 6, a 32 KiB
// window, memory level 8, through an 8 KiB output buffer. The file is made
// with mode 0666 reduced by the process's file-creation mask; an existing one
// is truncated.

#include <zlib.h>

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace vlim::logging {

class GzipFile {
 public:
  GzipFile() = default;
  ~GzipFile();
  // The deflate state points back at its stream, so the object stays put.
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;

  // Creates `path` and starts the member. The error names what failed.
  [[nodiscard]] std::expected<void, std::string> open(const std::filesystem::path& path);
  // Compresses `text` into the file.
  [[nodiscard]] std::expected<void, std::string> write(std::string_view text);
  // Ends the member and closes the file; the file is complete only after this.
  [[nodiscard]] std::expected<void, std::string> finish();

 private:
  std::expected<void, std::string> deflate_all(int flush);
  std::expected<void, std::string> write_out(const unsigned char* data, std::size_t size);
  void release() noexcept;

  z_stream stream_{};
  bool stream_live_ = false;
  common::UniqueFd fd_;
  std::string path_;
  std::array<unsigned char, 8192> out_{};
};

}  // namespace vlim::logging
