#pragma once
// Answers of a plain file server with byte-range support, for the download
// tests: a GET without Range gets 200, the whole file and "Accept-Ranges:
// bytes"; "Range: bytes=<first>-<last>" or "bytes=<first>-" inside the file
// gets 206 with that slice and its Content-Range; a range outside the file
// gets 416; any other Range (several ranges, suffix ranges, other units) is
// answered 200 with the whole file, as servers that ignore what they do not
// serve do. Every 200 and 206 names the file as the server's FileTags say:
// by default as most web servers do, with a strong ETag made of its bytes
// and a Last-Modified date. A Range with an If-Range is served only when
// the If-Range is the strong ETag of this answer or, with no ETag of that
// kind, its date, compared byte for byte; a weak tag never matches, nor does
// anything when the answer names the file by neither. Otherwise the whole
// file comes with 200.

#include <atomic>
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

// How a server names the file in its answers.
enum class FileTags : std::uint8_t {
  StrongAndDate,  // a strong ETag of the bytes and the Last-Modified date
  WeakAndDate,    // the tag marked weak (W/"...") and the date
  DateOnly,       // the Last-Modified date alone
  None,           // neither
  // A strong tag of its own at every answer, and the date: several back
  // ends behind one name, each tagging the same bytes its own way.
  PerAnswer,
  // A strong tag spelling the date and the length in hex
  // ("<hex seconds>-<hex length>"), and the date, as a static server tags
  // a file by default: other bytes of the same length and date get the
  // same tag.
  DateAndLength,
  // That tag with no date: a proxy in front drops Last-Modified.
  DateAndLengthNoDate,
  // Other static servers' tags of the file's length and its modification
  // time (the date and a fraction of a second), with the date:
  LengthAndMicros,       // "<hex length>-<hex microseconds>"
  InodeLengthAndMicros,  // "<hex inode>-<hex length>-<hex microseconds>"
  NanosAndLength36,      // the nanoseconds, then the length, in base 36, joined
  // Apache's "<hex length>-<hex microseconds>" of a time a second, or an
  // hour, after the date it gives.
  LengthAndMicrosSecondOff,
  LengthAndMicrosHourOff,
  // IIS's "<hex FILETIME>:<change number>" (100 ns ticks since 1601), with
  // the date, and without it.
  Filetime,
  FiletimeNoDate,
  // Strong tags of the bytes in the forms servers give them, with the date:
  Md5,        // the MD5 of the file in hex
  Sha256,     // its SHA-256 in hex
  Multipart,  // an object store's tag of an upload in parts, "<md5>-<parts>"
  Opaque,     // letters and digits that spell nothing of the file
  Base64Md5,  // the MD5 of the file in Base64, as some object stores give it
};

// A file as a server holds it: its bytes, and the tag made of them once, as
// a real server caches it, so that an answer costs only its bytes.
class ServedFile {
 public:
  explicit ServedFile(std::string bytes, std::string last_modified = kFileLastModified,
                      FileTags tags = FileTags::StrongAndDate);
  ServedFile(const ServedFile& other);

  [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }
  [[nodiscard]] const std::string& etag() const noexcept { return etag_; }
  [[nodiscard]] const std::string& last_modified() const noexcept { return last_modified_; }
  [[nodiscard]] FileTags tags() const noexcept { return tags_; }

  // The strong ETag the next answer gives, if any (a new one at each call
  // for PerAnswer), and the weak tag, date or nothing it names the file by.
  struct Names {
    std::optional<std::string> etag;           // as written in the answer
    std::optional<std::string> last_modified;  // as written in the answer
    [[nodiscard]] bool matches(const std::string& if_range) const;
  };
  [[nodiscard]] Names next_names() const;

 private:
  std::string bytes_;
  std::string etag_;
  std::string last_modified_;
  FileTags tags_;
  mutable std::atomic<std::uint64_t> answers_{0};
};

[[nodiscard]] HttpReply range_reply(const ServedFile& file, const HttpRequestRecord& request);
// For a small file of a test: the tag is made at every answer.
[[nodiscard]] HttpReply range_reply(const std::string& file, const HttpRequestRecord& request,
                                    const std::string& last_modified = kFileLastModified);

// The answer of a server that serves no ranges: 200 with the whole file to
// every GET, a Range or an If-Range ignored, no Accept-Ranges; the file
// named as range_reply names it.
[[nodiscard]] HttpReply whole_reply(const ServedFile& file);

// Whether `request` leaves a server free to answer in gzip: it names no
// Accept-Encoding (any coding is then acceptable), or one that lists gzip
// or "*" (the q values are not read).
[[nodiscard]] bool accepts_gzip(const HttpRequestRecord& request);
// `reply` as a server that compresses sends it: its body replaced by its
// gzip form and "Content-Encoding: gzip" added, so that the Content-Length
// the server gives is the gzip data's.
[[nodiscard]] HttpReply gzipped(HttpReply reply);

// `size` pseudo-random bytes, so that a part written at the wrong place
// shows.
[[nodiscard]] std::string generated_file(std::size_t size);

}  // namespace vlim::test
