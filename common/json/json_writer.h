#pragma once
// JSON output. Two value trees: `nlohmann::ordered_json` where the order of
// fields is part of the format, `nlohmann::json` where keys must come out in
// ascending byte order. Output is compact, non-ASCII is written as it is,
// control characters as lower-case \u00xx, floats in their shortest form that
// reads back the same (116.0 stays "116.0"), and invalid UTF-8 is replaced by
// U+FFFD instead of throwing.

#include <nlohmann/json.hpp>
#include <string>

#include "common/json/json_value.h"

namespace vlim::common::json {

[[nodiscard]] std::string dump(const nlohmann::json& value);
[[nodiscard]] std::string dump(const nlohmann::ordered_json& value);

// As `dump`, but a text holding invalid UTF-8 anywhere in the tree is
// refused rather than changed: for text that must reach its reader as it was
// given.
[[nodiscard]] JsonResult<std::string> dump_exact(const nlohmann::json& value);
[[nodiscard]] JsonResult<std::string> dump_exact(const nlohmann::ordered_json& value);

// Free JSON values: the last value of a duplicated key wins. The ordered form
// keeps a key where it first appeared.
[[nodiscard]] nlohmann::json to_json(const Value& value);
[[nodiscard]] nlohmann::ordered_json to_ordered_json(const Value& value);

// The compact text of a value with object keys sorted (duplicates: last wins).
[[nodiscard]] std::string to_text(const Value& value);

}  // namespace vlim::common::json
