#pragma once
// Reading a multipart/form-data request body the way a strict receiver
// does: every part in order, with its head and its content.

#include <string>
#include <utility>
#include <vector>

#include "tests/support/http_test_server.h"

namespace vlim::test {

// (part head, part content) of each part in order; empty when the body is not
// a well-formed multipart/form-data body of the request's boundary.
inline std::vector<std::pair<std::string, std::string>> form_parts(const HttpRequestRecord& r) {
  const auto type = r.header("Content-Type").value_or("");
  const std::string marker = "boundary=";
  const auto at = type.find(marker);
  if (!type.starts_with("multipart/form-data;") || at == std::string::npos) return {};
  const std::string boundary = "--" + type.substr(at + marker.size());
  std::vector<std::pair<std::string, std::string>> parts;
  std::size_t pos = 0;
  const std::string& b = r.body;
  if (b.compare(0, boundary.size() + 2, boundary + "\r\n") != 0) return {};
  pos = boundary.size() + 2;
  for (;;) {
    const auto head_end = b.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return {};
    const auto next = b.find("\r\n" + boundary, head_end + 4);
    if (next == std::string::npos) return {};
    parts.emplace_back(b.substr(pos, head_end - pos), b.substr(head_end + 4, next - head_end - 4));
    pos = next + 2 + boundary.size();
    if (b.compare(pos, 4, "--\r\n") == 0 && pos + 4 == b.size()) return parts;
    if (b.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
  }
}

}  // namespace vlim::test
