#pragma once
// Small text rules of HTTP shared by the engine's client and the log upload:
// which header names and values may be sent, how a URL is written into a log
// record, and percent-encoding of form values.

#include <cstdint>
#include <string>
#include <string_view>

namespace vlim::common::http_text {

// A character of a token: letters, digits and !#$%&'*+-.^_`|~.
[[nodiscard]] bool is_token_char(char c) noexcept;

// A header name is a non-empty token (letters, digits and !#$%&'*+-.^_`|~).
[[nodiscard]] bool header_name_ok(std::string_view name) noexcept;

// Header names compare without regard to ASCII case.
[[nodiscard]] bool names_equal(std::string_view a, std::string_view b) noexcept;

// A header value holds no control character other than horizontal tab, and no
// DEL; bytes from 0x80 up pass unchanged.
[[nodiscard]] bool header_value_ok(std::string_view value) noexcept;

// True when `url` starts with "http://" or "https://", in any letter case.
[[nodiscard]] bool has_http_scheme(std::string_view url) noexcept;

// The URL as a log record may show it: scheme, host, port and path, then
// "?<redacted>" when it has a query. User information and the fragment are
// dropped, because query strings and user information carry tokens and
// signatures.
[[nodiscard]] std::string redact_url(std::string_view url);

// RFC 3986 percent-encoding: unreserved characters (letters, digits, "-._~")
// stay, every other byte becomes "%XX" with upper-case hex digits.
[[nodiscard]] std::string percent_encode(std::string_view text);

// Encoding of a form value that is readable as it stands: only the bytes a
// form reader would misread ("%", "&", "+", "=", "#", space, control bytes
// below 0x20 and DEL) become "%XX" with upper-case hex digits; every other
// byte, UTF-8 included, stays.
[[nodiscard]] std::string encode_form_value(std::string_view text);

// Percent-decoding of URL text: "%" and two hex digits (either case) become
// that byte; any other "%" stays as it is, and "+" stays "+". The result may
// be any bytes: callers check it before they trust it as UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view text);

// The standard reason phrase of a status code ("Not Found"), or empty when the
// code has none.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status) noexcept;

}  // namespace vlim::common::http_text
