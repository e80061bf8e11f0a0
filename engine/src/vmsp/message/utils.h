#pragma once
// Small operations shared by the message model: tolerant readers for JSON
// keys whose values do not always arrive with their declared type, the
// expansion map at the host boundary, and the host part of a server address.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_value.h"
#include "engine/src/engine_def/engine_error.h"

namespace vlim {

// Text keys to text values, ordered by key bytes.
using TextMap = std::map<std::string, std::string, std::less<>>;

// The tolerant readers. Each takes the whole value of one key; a failure
// carries the reader's message and fails the object being read.

// Booleans, integers (true unless 0) and strings ("true"/"false" in any case,
// else an unsigned 32-bit decimal).
[[nodiscard]] common::json::JsonResult<bool> deserializer_bool_or_int_to_bool(
    const common::json::Value& value);
// Integers of the width, or strings holding one (an unreadable string is 0).
[[nodiscard]] common::json::JsonResult<std::uint32_t> deserializer_int_or_str_to_u32(
    const common::json::Value& value);
[[nodiscard]] common::json::JsonResult<std::int64_t> deserializer_int_or_str_to_i64(
    const common::json::Value& value);
[[nodiscard]] common::json::JsonResult<std::uint64_t> deserializer_int_or_str_to_u64(
    const common::json::Value& value);
// A string's value, or any other value's compact JSON text ("null" for null).
[[nodiscard]] common::json::JsonResult<std::string> deserializer_to_string(
    const common::json::Value& value);
[[nodiscard]] common::json::JsonResult<std::optional<std::string>>
deserializer_to_string_with_option(const common::json::Value& value);
// An array as texts (string elements by value, others as JSON text); any
// other value is absent.
[[nodiscard]] std::optional<std::vector<std::string>> deserialize_to_option_vec(
    const common::json::Value& value);
// An object as a map (string members by value, others as JSON text; a
// repeated key keeps its last value); any other value is absent.
[[nodiscard]] std::optional<TextMap> deserialize_to_option_map(const common::json::Value& value);

// The expansion map of a host's JSON text: the string members of an object
// (a repeated key keeps its last value); empty text and any value other than
// an object give an empty map; text that is not JSON is JsonParserFailed.
[[nodiscard]] Result<TextMap> json_to_map(std::string_view text);

// One JSON object with a string member per entry, keys ascending.
[[nodiscard]] std::string map_to_json(const TextMap& map);

// The host of a server address: after "://" if any, before the first "/",
// then before the first ":". A bracketed IPv6 literal ("[2001:db8::1]:443")
// keeps its brackets.
[[nodiscard]] std::string get_host(std::string_view address);

}  // namespace vlim
