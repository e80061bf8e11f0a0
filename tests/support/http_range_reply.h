#pragma once
// Answers of a plain file server with byte-range support, for the download
// tests: a GET without Range gets 200, the whole file and "Accept-Ranges:
// bytes"; "Range: bytes=<first>-<last>" or "bytes=<first>-" inside the file
// gets 206 with that slice and its Content-Range; a range outside the file
// gets 416; any other Range (several ranges, suffix ranges, other units) is
// answered 200 with the whole file, as servers that ignore what they do not
// serve do. Every 200 and 206 names the file as web servers do, with a
// strong ETag made of its bytes (file_etag) and a Last-Modified date; a
// Range with an If-Range that is neither (compared byte for byte, so a weak
// tag never matches) is answered 200 with the whole file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/http_test_server.h"

namespace vlim::test {

// The inclusive byte range a "Range" header asks for, when it is one simple
// range of bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};
[[nodiscard]] std::optional<ByteRange> parse_range_header(const std::string& value);

// The Last-Modified date range_reply gives unless told another.
inline constexpr const char* kFileLastModified = "Thu, 24 Dec 2026 10:00:00 GMT";
// The strong ETag of a file's bytes: a quoted hex digest.
[[nodiscard]] std::string file_etag(const std::string& file);

[[nodiscard]] HttpReply range_reply(const std::string& file, const HttpRequestRecord& request,
                                    const std::string& last_modified = kFileLastModified);

// `size` pseudo-random bytes, so that a part written at the wrong place
// shows.
[[nodiscard]] std::string generated_file(std::size_t size);

}  // namespace vlim::test
