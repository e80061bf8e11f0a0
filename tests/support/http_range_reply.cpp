/*
 * Answers HTTP requests for a test's file with whole, partial and unsatisfiable-range replies. A
 * ServedFile settles its entity tag once, on construction, from the file's metadata or else from
 * its bytes; next_names() then decides which of tag and date an answer shows. range_reply() draws
 * those names a single time per answer, so the If-Range condition is judged against the same names
 * the reply carries. gzipped() works on a finished reply, and generated_file() supplies repeatable
 * contents.
 */
#include "tests/support/http_range_reply.h"

#include <time.h>

#include <zlib.h>

#include <charconv>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/md5_hex.h"

namespace vlim::test {

namespace {

// The whole text must be digits: "12a" stops early at the 'a' and gives nothing, as do an empty
// text, a sign, a space and a number past 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Takes one range with a start: "bytes=5-9" gives 5 and 9, "bytes=5-" gives 5 and no end. The
// suffix form "bytes=-5" has no first number and a list has a comma, so both give nothing, which
// range_reply() answers with the whole file.
std::optional<ByteRange> parse_range_header(const std::string& value) {
  std::string_view v = value;
  constexpr std::string_view kUnit = "bytes=";
  if (!v.starts_with(kUnit)) return std::nullopt;
  v.remove_prefix(kUnit.size());
  const auto dash = v.find('-');
  if (dash == std::string_view::npos || v.find(',') != std::string_view::npos) return std::nullopt;
  const auto first = decimal(v.substr(0, dash));
  if (!first) return std::nullopt;
  ByteRange range{*first, std::nullopt};
  if (dash + 1 < v.size()) {
    range.last = decimal(v.substr(dash + 1));
    // An end that is not a number, or lies before the start as in "bytes=9-5", voids the whole
    // header instead of leaving an open range.
    if (!range.last || *range.last < *first) return std::nullopt;
  }
  return range;
}

std::string file_etag(const std::string& file) {
  // FNV-1a: enough to tell the files of a test apart.
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : file) {
    // Without the cast a signed char above 0x7F would be sign-extended and flip the upper bits of
    // the hash too, making the tag depend on the platform.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  // Highest four bits first, leading zeros kept, so a tag is always 16 digits between two quotes.
  for (int shift = 60; shift >= 0; shift -= 4) tag.push_back(kHex[(h >> shift) & 0xF]);
  tag.push_back('"');
  return tag;
}

namespace {

std::string in_base(std::uint64_t value, int base) {
  // Base 2 needs the most room, 64 digits for a 64-bit value, so to_chars cannot run out of space.
  // It writes no terminator, hence the string is built from the end pointer.
  char text[65];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value, base);
  return std::string(text, end);
}

// The strong tag a static server makes of a file's metadata as `tags`
// says; the file's modification time is the second of its IMF-fixdate
// `last_modified` and a quarter of a second. Empty for other tags.
std::string metadata_tag(FileTags tags, const std::string& last_modified, std::size_t length) {
  // Zeroed first because strptime sets just the fields it parses. timegm, unlike mktime, reads
  // them as UTC whatever the machine's time zone; a date that does not parse counts as second 0.
  std::tm utc{};
  const char* end = ::strptime(last_modified.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  const std::uint64_t seconds = end != nullptr ? static_cast<std::uint64_t>(::timegm(&utc)) : 0;
  const std::uint64_t micros = seconds * 1'000'000 + 250'000;
  constexpr std::uint64_t kInode = 0x8a3f21;
  // FILETIME: 100 ns ticks since 1601-01-01, 11,644,473,600 s before 1970.
  const std::uint64_t ticks = (seconds + 11'644'473'600) * 10'000'000 + 2'500'000;
  switch (tags) {
    case FileTags::LengthAndMicrosSecondOff:
      return "\"" + in_base(length, 16) + "-" + in_base(micros + 1'000'000, 16) + "\"";
    case FileTags::LengthAndMicrosHourOff:
      return "\"" + in_base(length, 16) + "-" + in_base(micros + 3'600'000'000, 16) + "\"";
    case FileTags::Filetime:
    case FileTags::FiletimeNoDate: return "\"" + in_base(ticks, 16) + ":0\"";
    case FileTags::DateAndLength:
    case FileTags::DateAndLengthNoDate:
      return "\"" + in_base(seconds, 16) + "-" + in_base(length, 16) + "\"";
    case FileTags::LengthAndMicros:
      return "\"" + in_base(length, 16) + "-" + in_base(micros, 16) + "\"";
    case FileTags::InodeLengthAndMicros:
      return "\"" + in_base(kInode, 16) + "-" + in_base(length, 16) + "-" + in_base(micros, 16) +
             "\"";
    case FileTags::NanosAndLength36:
      // The two numbers are joined without a separator, so the tag shows no border between time
      // and length.
      return "\"" + in_base(micros * 1'000 + 123, 36) + in_base(length, 36) + "\"";
    case FileTags::StrongAndDate:
    case FileTags::WeakAndDate:
    case FileTags::DateOnly:
    case FileTags::None:
    case FileTags::PerAnswer:
    case FileTags::Md5:
    case FileTags::Sha256:
    case FileTags::Multipart:
    case FileTags::Opaque:
    // These leave the switch for the empty result, which tells the ServedFile constructor to ask
    // content_tag() instead.
    case FileTags::Base64Md5: break;
  }
  return {};
}

// The MD5 of the MD5s of the file's 1 MiB parts, and their count, as an
// object store tags a file uploaded in parts.
std::string multipart_tag(const std::string& bytes) {
  constexpr std::size_t kPartBytes = 1 << 20;
  std::string digests;
  std::size_t parts = 0;
  // The test of parts lets an empty file still count as one part, with a tag ending in "-1". A
  // file of 2.5 MiB runs at 0, 1 and 2 MiB and ends in "-3", its last part cut short by substr.
  for (std::size_t at = 0; at < bytes.size() || parts == 0; at += kPartBytes, ++parts) {
    digests += common::md5_hex({std::string_view(bytes).substr(at, kPartBytes)}).value_or("");
  }
  return "\"" + common::md5_hex({digests}).value_or("") + "-" + std::to_string(parts) + "\"";
}

// The strong tag a server makes of a file's bytes as `tags` says.
std::string content_tag(FileTags tags, const std::string& bytes) {
  switch (tags) {
    case FileTags::Md5: return "\"" + common::md5_hex({bytes}).value_or("") + "\"";
    case FileTags::Sha256: return "\"" + common::sha256_hex({bytes}).value_or("") + "\"";
    case FileTags::Multipart: return multipart_tag(bytes);
    case FileTags::Base64Md5: {
      const auto hex = common::md5_hex({bytes}).value_or("");
      std::string raw;
      // Turns each pair of hex digits back into its byte, "ff" into 255, so that the base64 text
      // encodes the 16 raw bytes of the digest and not its 32 digits.
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      return "\"" + common::base64::encode(raw) + "\"";
    }
    case FileTags::Opaque: {
      // A revision mark around a digest: runs of letters and digits in
      // several bases, none of them the file's date or length.
      std::string tag = file_etag(bytes);
      // Position 1 is just inside the opening quote and size() - 1 just before the closing one, so
      // the additions stay within the quoted tag.
      tag.insert(1, "rev7.");
      tag.insert(tag.size() - 1, "_g");
      return tag;
    }
    default: return file_etag(bytes);
  }
}

}  // namespace

// Members initialise in the order of their declaration: bytes_ must come before etag_, which reads
// its size, and etag_ before last_modified_, which moves the date away.
ServedFile::ServedFile(std::string bytes, std::string last_modified, FileTags tags)
    : bytes_(std::move(bytes)),
      etag_(metadata_tag(tags, last_modified, bytes_.size())),
      last_modified_(std::move(last_modified)),
      tags_(tags) {
  if (etag_.empty()) etag_ = content_tag(tags, bytes_);
}

// answers_ is left out on purpose of the list: a copy keeps the tag but does not take over the
// count of answers given.
ServedFile::ServedFile(const ServedFile& other)
    : bytes_(other.bytes_),
      etag_(other.etag_),
      last_modified_(other.last_modified_),
      tags_(other.tags_) {}

// Call it once per answer: though const, it advances the count under PerAnswer.
ServedFile::Names ServedFile::next_names() const {
  Names names;
  switch (tags_) {
    case FileTags::StrongAndDate:
    case FileTags::DateAndLength:
    case FileTags::DateAndLengthNoDate:
    case FileTags::LengthAndMicros:
    case FileTags::InodeLengthAndMicros:
    case FileTags::NanosAndLength36:
    case FileTags::LengthAndMicrosSecondOff:
    case FileTags::LengthAndMicrosHourOff:
    case FileTags::Filetime:
    case FileTags::FiletimeNoDate:
    case FileTags::Md5:
    case FileTags::Sha256:
    case FileTags::Multipart:
    case FileTags::Opaque:
    case FileTags::Base64Md5: names.etag = etag_; break;
    case FileTags::WeakAndDate: names.etag = "W/" + etag_; break;
    case FileTags::PerAnswer: {
      // Another back end's tag of the same bytes.
      std::string tag = etag_;
      // The count goes inside the closing quote: a tag "ab" is sent as "ab-1", then "ab-2". A
      // client repeating an earlier answer's tag in If-Range therefore gets the whole file again.
      tag.insert(tag.size() - 1, "-" + std::to_string(answers_.fetch_add(1) + 1));
      names.etag = std::move(tag);
      break;
    }
    case FileTags::DateOnly:
    case FileTags::None: break;
  }
  if (tags_ != FileTags::None && tags_ != FileTags::DateAndLengthNoDate &&
      tags_ != FileTags::FiletimeNoDate) {
    names.last_modified = last_modified_;
  }
  return names;
}

bool ServedFile::Names::matches(const std::string& if_range) const {
  // An entity tag is compared strongly: a weak one on either side never
  // matches. A date matches only the answer's own date, and only when the
  // answer has no strong tag: that tag, not a date, then names the file.
  const bool strong = etag && !etag->starts_with("W/");
  if (if_range.starts_with("W/")) return false;
  if (if_range.starts_with('"')) return strong && *etag == if_range;
  // Anything unquoted is taken as a date and compared as text, so the same moment written
  // differently does not match.
  return !strong && last_modified && *last_modified == if_range;
}

HttpReply range_reply(const ServedFile& served, const HttpRequestRecord& request) {
  const std::string& file = served.bytes();
  const auto names = served.next_names();
  std::vector<std::pair<std::string, std::string>> named = {{"Accept-Ranges", "bytes"}};
  if (names.etag) named.emplace_back("ETag", *names.etag);
  if (names.last_modified) named.emplace_back("Last-Modified", *names.last_modified);
  const auto header = request.header("Range");
  auto range = header ? parse_range_header(*header) : std::nullopt;
  // A range of another file than the one now here is not served.
  if (const auto condition = request.header("If-Range"); condition && !names.matches(*condition)) {
    range.reset();
  }
  // Reached without a Range header, with one that does not parse, or after a failed If-Range; each
  // gets the full file, not an error.
  if (!range) return HttpReply::with(200, file, std::move(named));
  const std::uint64_t size = file.size();
  // An empty file refuses every range here, which also keeps size - 1 below from wrapping around.
  if (range->first >= size) {
    return HttpReply::with(416, {}, {{"Content-Range", "bytes */" + std::to_string(size)}});
  }
  // Both ends are inclusive. For 10 bytes, "bytes=4-99" is cut to last = 9 and sends 9 - 4 + 1 = 6
  // bytes as "bytes 4-9/10".
  const std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
  named.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                          std::to_string(last) + "/" + std::to_string(size));
  return HttpReply::with(206, file.substr(range->first, last - range->first + 1), std::move(named));
}

HttpReply range_reply(const std::string& file, const HttpRequestRecord& request,
                      const std::string& last_modified) {
  // A new ServedFile for each call, so no count of answers carries over; the tag still agrees
  // between calls as it derives from the same input.
  return range_reply(ServedFile(file, last_modified), request);
}

// Ignores any Range and does not announce Accept-Ranges, like a server without range support.
HttpReply whole_reply(const ServedFile& served) {
  const auto names = served.next_names();
  std::vector<std::pair<std::string, std::string>> named;
  if (names.etag) named.emplace_back("ETag", *names.etag);
  if (names.last_modified) named.emplace_back("Last-Modified", *names.last_modified);
  return HttpReply::with(200, served.bytes(), std::move(named));
}

bool accepts_gzip(const HttpRequestRecord& request) {
  const auto value = request.header("Accept-Encoding");
  // In HTTP a request without this header accepts any coding.
  if (!value) return true;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // npos is the largest value, so min() picks whichever separator exists. In "br, gzip;q=0.5"
    // the comma comes before the semicolon, and the first coding is "br".
    std::string_view coding = rest.substr(0, std::min(comma, rest.find(';')));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (coding == "gzip" || coding == "*") return true;
  }
  return false;
}

HttpReply gzipped(HttpReply reply) {
  z_stream zs{};
  // 16 over the window bits: a gzip header and trailer.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  // deflateBound gives the worst-case size, so the single Z_FINISH call below has room for all its
  // output.
  std::string out(deflateBound(&zs, static_cast<uLong>(reply.body.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(reply.body.data());
  zs.avail_in = static_cast<uInt>(reply.body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd releases the stream, and the stream is released before the
  // check that may throw.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (done != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  reply.body = std::move(out);
  reply.headers.emplace_back("Content-Encoding", "gzip");
  return reply;
}

std::string generated_file(std::size_t size) {
  std::string file(size, '\0');
  // The xorshift state must not start at zero, where it would stay. With a fixed start, equal
  // sizes give equal bytes, and a shorter file is a prefix of a longer one.
  std::uint32_t x = 2463534242u;
  for (auto& c : file) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return file;
}

}  // namespace vlim::test
