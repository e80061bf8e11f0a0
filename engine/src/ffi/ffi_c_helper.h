#pragma once
// Texts across the C boundary. Texts from the host are read up to their
// first NUL, with U+FFFD in place of every invalid UTF-8 sequence; texts for
// the host are new NUL-terminated malloc copies.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlim::ffi {

// A host text: none for null.
[[nodiscard]] std::optional<std::string> to_cow(const char* text);
// A host text where null means the empty text (an optional channel id).
[[nodiscard]] std::string to_string_or_empty(const char* text);

// A host array of texts: none for a null array or a count below 1 (the
// caller decides whether that is an error or an empty list); otherwise
// exactly `count` texts in order, a null element read as "".
[[nodiscard]] std::optional<std::vector<std::string>> to_string_vec(const char* const* texts,
                                                                    std::int32_t count);

// A new NUL-terminated copy of `text` from malloc, which the receiver
// releases with free (vlim_free_char for the host). A text holding a NUL
// cannot be one C string: it becomes "" after an error record
// "str_to_c error: …" under the helper's target. Allocation failure ends the
// process.
[[nodiscard]] char* to_cstring(std::string_view text);

struct FreeDeleter {
  void operator()(void* memory) const noexcept { std::free(memory); }
};
// A C text the library owns until it is released (after a callback).
using CString = std::unique_ptr<char, FreeDeleter>;
[[nodiscard]] inline CString to_owned_cstring(std::string_view text) {
  return CString(to_cstring(text));
}

}  // namespace vlim::ffi
