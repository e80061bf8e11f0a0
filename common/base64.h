#pragma once
// Base64 (RFC 4648). Encoding goes through OpenSSL; the decoders are our own
// because OpenSSL's accepts blanks and does not check padding.

#include <optional>
#include <string>
#include <string_view>

namespace vlim::common::base64 {

// Standard alphabet ("+", "/"), padded with "=", no line breaks.
[[nodiscard]] std::string encode(std::string_view bytes);

// Standard alphabet with the padding required and canonical (the unused bits
// of the last group zero). None for anything else.
[[nodiscard]] std::optional<std::string> decode_strict(std::string_view text);

// Standard or URL-safe alphabet ("-", "_"), padded or not. Refuses any other
// character, padding anywhere but at the end of the last group, and a length
// that no byte count encodes to (one character left over).
[[nodiscard]] std::optional<std::string> decode_lenient(std::string_view text);

}  // namespace vlim::common::base64
