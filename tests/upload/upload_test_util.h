#pragma once
// Shared pieces of the upload tests: files with known bytes, and a body
// driven the way the HTTP client's thread pulls it.

#include <fcntl.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "engine/src/network/http/http_client.h"
#include "tests/support/temp_dir.h"

namespace vlim::testing {

using test::write_file;

// `size` bytes whose value depends on their offset, so a part read from the
// wrong place shows.
inline std::string pattern_bytes(std::uint64_t size, std::uint64_t from = 0) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) {
    const std::uint64_t at = from + i;
    bytes[i] = static_cast<char>((at * 131 + at / 4096) & 0xFF);
  }
  return bytes;
}

inline common::UniqueFd open_file(const std::string& path) {
  return common::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

struct Pulled {
  std::string bytes;
  bool failed = false;  // the body ended early or could not be read
};

// Pulls `body` as the client's thread does: reads into a buffer of
// `buffer_size` (no more than what is left) and tells each count to on_sent.
inline Pulled pull(UploadBody& body, std::size_t buffer_size) {
  Pulled out;
  std::vector<char> buf(buffer_size);
  std::uint64_t left = body.length;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size, left));
    const auto got = body.read(std::span<char>(buf.data(), want));
    if (!got || *got == 0 || *got > want) {
      out.failed = true;
      break;
    }
    out.bytes.append(buf.data(), *got);
    left -= *got;
    if (body.on_sent) body.on_sent(*got);
  }
  return out;
}

}  // namespace vlim::testing
