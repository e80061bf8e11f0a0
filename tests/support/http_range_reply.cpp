#include "tests/support/http_range_reply.h"

#include <charconv>
#include <string_view>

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

HttpReply range_reply(const std::string& file, const HttpRequestRecord& request) {
  const auto header = request.header("Range");
  const auto range = header ? parse_range_header(*header) : std::nullopt;
  if (!range) return HttpReply::with(200, file, {{"Accept-Ranges", "bytes"}});
  const std::uint64_t size = file.size();
  if (range->first >= size) {
    return HttpReply::with(416, {}, {{"Content-Range", "bytes */" + std::to_string(size)}});
  }
  const std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
  return HttpReply::with(
      206, file.substr(range->first, last - range->first + 1),
      {{"Accept-Ranges", "bytes"},
       {"Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) +
                             "/" + std::to_string(size)}});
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
