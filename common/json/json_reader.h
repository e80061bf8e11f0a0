#pragma once
// The one strict reader for outside JSON (peer answers, host records, stored
// rows). One value per text, nothing but whitespace after it, strings must be
// valid UTF-8, numbers keep their written form, and nesting is limited so that
// hostile input cannot exhaust the stack or memory through depth.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/json/json_value.h"

namespace vlim::common::json {

// Deepest nesting of arrays and objects accepted by default.
inline constexpr std::size_t kDefaultMaxDepth = 128;

struct ParseOptions {
  std::size_t max_depth = kDefaultMaxDepth;
};

// Reads `text` as exactly one JSON value. Never throws (allocation failure
// aside).
[[nodiscard]] JsonResult<Value> parse(std::string_view text, ParseOptions options = {});

// Reads `text` as one JSON object; any other value is an error.
[[nodiscard]] JsonResult<Object> parse_object(std::string_view text, ParseOptions options = {});

}  // namespace vlim::common::json
