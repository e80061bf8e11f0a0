#include "tests/support/http_range_reply.h"

#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlim::test {

namespace {

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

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
    if (!range.last || *range.last < *first) return std::nullopt;
  }
  return range;
}

std::string file_etag(const std::string& file) {
  // FNV-1a: enough to tell the files of a test apart.
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : file) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int shift = 60; shift >= 0; shift -= 4) tag.push_back(kHex[(h >> shift) & 0xF]);
  tag.push_back('"');
  return tag;
}

HttpReply range_reply(const std::string& file, const HttpRequestRecord& request,
                      const std::string& last_modified) {
  const std::string etag = file_etag(file);
  std::vector<std::pair<std::string, std::string>> named = {
      {"Accept-Ranges", "bytes"}, {"ETag", etag}, {"Last-Modified", last_modified}};
  const auto header = request.header("Range");
  auto range = header ? parse_range_header(*header) : std::nullopt;
  // A range of another file than the one now here is not served.
  if (const auto condition = request.header("If-Range");
      condition && *condition != etag && *condition != last_modified) {
    range.reset();
  }
  if (!range) return HttpReply::with(200, file, std::move(named));
  const std::uint64_t size = file.size();
  if (range->first >= size) {
    return HttpReply::with(416, {}, {{"Content-Range", "bytes */" + std::to_string(size)}});
  }
  const std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
  named.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                          std::to_string(last) + "/" + std::to_string(size));
  return HttpReply::with(206, file.substr(range->first, last - range->first + 1), std::move(named));
}

std::string generated_file(std::size_t size) {
  std::string file(size, '\0');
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
