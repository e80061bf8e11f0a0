/*
 * Turns texts into forms fit for error messages: debug_quote escapes one text, debug_variant puts
 * that result behind a name, and bounded_text shortens a long one in the middle. bounded_text
 * repairs the UTF-8 before it cuts, because prefix_of and suffix_of find character borders from
 * continuation bytes alone. No state is kept between calls.
 */
#include "common/debug_string.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace vlim::common {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_variant(std::string_view name, std::string_view payload) {
  std::string out(name);
  out.push_back('(');
  out += debug_quote(payload);
  out.push_back(')');
  return out;
}

namespace {

constexpr std::string_view kCut = " \u2026 ";

bool is_continuation(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest start of valid UTF-8 `text` of at most `max` bytes that ends
// between two characters.
std::string_view prefix_of(std::string_view text, std::size_t max) noexcept {
  if (text.size() <= max) return text;
  // text[n] is the first byte left out; if it continues a character, the cut moves back to that
  // character's start.
  std::size_t n = max;
  while (n > 0 && is_continuation(text[n])) --n;
  return text.substr(0, n);
}

// The same for the end of `text`.
std::string_view suffix_of(std::string_view text, std::size_t max) noexcept {
  if (text.size() <= max) return text;
  std::size_t start = text.size() - max;
  while (start < text.size() && is_continuation(text[start])) ++start;
  return text.substr(start);
}

}  // namespace

std::string bounded_text(std::string_view text, std::size_t max) {
  std::string head;
  std::string tail;
  if (text.size() <= max) {
    std::string valid = utf8::to_valid_lossy(text);
    // Replacing invalid bytes can lengthen a text, so one that fitted before may still need the
    // cut below.
    if (valid.size() <= max) return valid;
    head = valid;
    tail = std::move(valid);
  } else {
    // Only the two ends are looked at, however long the text.
    head = utf8::to_valid_lossy(text.substr(0, max));
    tail = utf8::to_valid_lossy(text.substr(text.size() - max));
  }
  // The cut mark takes 5 bytes, so a smaller max would wrap around. With max 20 the budget is 15:
  // up to 10 bytes of start, and the end gets what the start left unused.
  const std::size_t budget = max - kCut.size();
  const std::string_view start = prefix_of(head, budget * 2 / 3);
  const std::string_view end = suffix_of(tail, budget - start.size());
  std::string out;
  out.reserve(start.size() + kCut.size() + end.size());
  out += start;
  out += kCut;
  out += end;
  return out;
}

}  // namespace vlim::common
