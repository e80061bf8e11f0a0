/*
 * Copies texts in both directions across the C boundary. The host-text readers all go through
 * to_cow, so null and invalid UTF-8 are treated in one place, and the results do not depend on the
 * host's memory afterwards.
 */
#include "engine/src/ffi/ffi_c_helper.h"

#include <cstring>

#include "common/dev_log.h"
#include "common/utf8.h"
#include "engine/src/ffi/ffi_c_bridge.h"

namespace vlim::ffi {

std::optional<std::string> to_cow(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view bytes(text);
  if (common::utf8::is_valid(bytes)) return std::string(bytes);
  return common::utf8::to_valid_lossy(bytes);
}

std::string to_string_or_empty(const char* text) {
  auto read = to_cow(text);
  return read ? std::move(*read) : std::string();
}

// The array must really hold count pointers, as its length cannot be checked here.
std::optional<std::vector<std::string>> to_string_vec(const char* const* texts,
                                                      std::int32_t count) {
  if (texts == nullptr || count < 1) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) out.push_back(to_string_or_empty(texts[i]));
  return out;
}

// For the 5 bytes "ab\0cd" the record names position 2, then one byte is allocated for the
// terminator. An empty text therefore still gives a non-null pointer to free.
char* to_cstring(std::string_view text) {
  const auto nul = text.find('\0');
  if (nul != std::string_view::npos) {
    // Only the position and the length: the text itself may be a message
    // body or a name the record has no business holding.
    common::dev_log::error(kFfiCHelperTarget,
                           "str_to_c error: a NUL byte at position {} of a {}-byte text", nul,
                           text.size());
    text = {};
  }
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) std::abort();
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace vlim::ffi
