/*
 * Converts hex text to bytes and back, and dumps bytes as text by handing them to the protoc
 * command through a temporary file.
 */
#pragma once
// Hex helpers for wire tests and an independent reading of encoded bytes
// through `protoc --decode_raw`.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vlim::test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair, or -1 when none is pending.
  int high = -1;
  for (const char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    // Skipped characters leave a pending digit in place, so "0 8" still yields 0x08; an unpaired
    // last digit adds no byte.
    if (high < 0) {
      high = v;
    } else {
      // For "96", 9 << 4 | 6 gives 150.
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Bytes 8 and 150 become "08 96", with no trailing space.
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// The text that `protoc --decode_raw` prints for `bytes`.
inline std::string decode_raw(const std::vector<std::uint8_t>& bytes) {
  const TempDir dir;
  const std::string path = dir.file("body.bin");
  {
    // The inner scope closes the stream, flushing the data to disk before protoc reads it.
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::string out;
  const std::string command = "protoc --decode_raw < '" + path + "'";
  // Only standard output is captured; if popen fails, the result stays empty.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace vlim::test
