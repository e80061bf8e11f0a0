#pragma once
// Developer records the HTTP client shares between its files.

#include <cstdint>
#include <string_view>

namespace vlim::http_detail {

// At most kMaxRecordedText bytes of `text`, cut on a character boundary.
[[nodiscard]] std::string_view recorded(std::string_view text);

// The error record of an answer whose status is not the one the operation
// wanted: "http response is not 200(OK), url: <redacted url>, code = <status>
// <reason>, text = <text, cut>".
void log_not_ok(std::string_view url, std::uint16_t status, std::string_view text);

}  // namespace vlim::http_detail
