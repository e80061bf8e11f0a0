#pragma once
// Debug forms of error values: a variant name, optionally followed by a text
// payload in parentheses, quoted and escaped, e.g. OpenFailed("no such file").

#include <cstddef>
#include <string>
#include <string_view>

namespace vlim::common {

// `text` in double quotes with \" \\ \n \r \t \0 escaped and other control
// characters written as \u{XX} (lower-case hex, no leading zeros); everything
// else, non-ASCII included, is kept as it is.
[[nodiscard]] std::string debug_quote(std::string_view text);

// "Name" or "Name(\"payload\")".
[[nodiscard]] std::string debug_variant(std::string_view name, std::string_view payload);

// `text` as valid UTF-8 (invalid bytes replaced) of at most `max` bytes
// (`max` above 16): a longer text keeps its start and its end around " … ".
// For error texts that quote outside input of any size.
[[nodiscard]] std::string bounded_text(std::string_view text, std::size_t max);

}  // namespace vlim::common
