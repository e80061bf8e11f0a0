#include "common/utf8.h"

#include <cstdint>

namespace vlim::common::utf8 {
namespace {

// Length of the valid sequence starting at text[i], or 0 when the bytes there
// do not start a valid sequence. `bad` receives the length of the maximal
// invalid subpart to skip in that case (at least 1).
std::size_t sequence_at(std::string_view text, std::size_t i, std::size_t& bad) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = at(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= text.size()) {
      bad = k;
      return 0;
    }
    const std::uint8_t b = at(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

std::size_t valid_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad;
    const std::size_t n = sequence_at(text, i, bad);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

std::string to_valid_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad;
    const std::size_t n = sequence_at(text, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t scalar_count(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::vector<std::string_view> slice_by_scalars(std::string_view text, std::size_t max_scalars) {
  std::vector<std::string_view> pieces;
  if (max_scalars == 0) return pieces;
  std::size_t start = 0;
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool lead = (static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80;
    if (!lead) continue;
    if (scalars == max_scalars) {
      pieces.push_back(text.substr(start, i - start));
      start = i;
      scalars = 0;
    }
    ++scalars;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace vlim::common::utf8
