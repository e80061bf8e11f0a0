#pragma once
// Turning an HTTP answer body into text, the way browsers pick its encoding:
// a byte-order mark first, then the charset parameter of Content-Type (labels
// of the WHATWG Encoding Standard), else UTF-8. Malformed input becomes
// U+FFFD, so decoding never fails.

#include <optional>
#include <string>
#include <string_view>

namespace vlim {

// The body as UTF-8 text. `content_type` is the value of the answer's
// Content-Type header, empty when it has none.
[[nodiscard]] std::string decode_answer_text(std::string_view body, std::string_view content_type);

// The value of the charset parameter (unquoted) of a media type such as
// `text/plain; Charset="gbk"`; none when the value does not parse as a media
// type or has no such parameter.
[[nodiscard]] std::optional<std::string> charset_parameter(std::string_view content_type);

}  // namespace vlim
