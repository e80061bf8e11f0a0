/*
 * Reads loosely typed JSON values into fixed C++ types, converts text maps to and from JSON text,
 * and cuts the host out of an address. The three integer readers go through int_or_str, which
 * hands strings to parse_decimal and turns its errors into 0; the bool reader calls parse_decimal
 * too but reports the error. The string, array and map readers share text_of, so they render
 * non-string values alike. The functions keep no state between calls.
 */
#include "engine/src/vmsp/message/utils.h"

#include <limits>

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"

namespace vlim {
namespace {

namespace json = common::json;
using json::JsonError;
using json::Type;

enum class IntParseError { Empty, InvalidDigit, PosOverflow, NegOverflow };

// Only the bool reader passes these texts on; int_or_str discards the parse error.
std::string_view message(IntParseError e) noexcept {
  switch (e) {
    case IntParseError::Empty: return "cannot parse integer from empty string";
    case IntParseError::InvalidDigit: return "invalid digit found in string";
    case IntParseError::PosOverflow: return "number too large to fit in target type";
    case IntParseError::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

// Decimal integer of type T: an optional "+" (or "-" for signed types), then
// ASCII digits only. Errors are reported in scanning order, so "9999999999x"
// overflows before it meets the bad digit.
template <class T>
std::expected<T, IntParseError> parse_decimal(std::string_view s) {
  if (s.empty()) return std::unexpected(IntParseError::Empty);
  bool negative = false;
  // For an unsigned T a "-" is not taken as a sign, so "-5" fails in the loop as an invalid digit.
  if (s.front() == '+' || (std::is_signed_v<T> && s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
    // A sign with nothing after it is an invalid digit, not an empty string.
    if (s.empty()) return std::unexpected(IntParseError::InvalidDigit);
  }
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(IntParseError::InvalidDigit);
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      // Negative values are built downwards, because the minimum of a signed type has no positive
      // counterpart. The test runs before the multiplication, so the arithmetic never overflows.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) {
        return std::unexpected(IntParseError::NegOverflow);
      }
      value = static_cast<T>(value * 10 - digit);
    } else {
      // For u32 with value 429496729, digit 5 gives the limit 429496729 and passes, making
      // 4294967295; digit 6 gives the limit 429496728 and is refused.
      if (value > (std::numeric_limits<T>::max() - digit) / 10) {
        return std::unexpected(IntParseError::PosOverflow);
      }
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

template <class T>
std::expected<T, JsonError> fail(std::string_view text) {
  return std::unexpected(JsonError{std::string(text)});
}

// Shared shape of the three integer readers: numbers of the width are taken,
// strings are parsed (0 when they do not parse), everything else fails.
template <class T>
json::JsonResult<T> int_or_str(const json::Value& value, std::string_view expected,
                               std::string_view too_large) {
  switch (value.type()) {
    case Type::kUnsigned:
    case Type::kInteger: {
      if (auto n = value.as_integer<T>()) return *n;
      // Only the u32 reader supplies this text, so a negative number given to it still reports
      // "invalid number".
      if (value.type() == Type::kUnsigned && !too_large.empty()) return fail<T>(too_large);
      return fail<T>("invalid number");
    }
    case Type::kFloat: return fail<T>("invalid number");
    // Overflow becomes 0 as well: the string "4294967296" reads as 0 for u32, while the number
    // 4294967296 fails.
    case Type::kString: return parse_decimal<T>(*value.as_string()).value_or(T{0});
    default: return fail<T>(expected);
  }
}

// The string 5 and the number 5 give the same text, so the original JSON type cannot be recovered
// from the result.
std::string text_of(const json::Value& value) {
  if (const std::string* s = value.as_string()) return *s;
  return json::to_text(value);
}

}  // namespace

json::JsonResult<bool> deserializer_bool_or_int_to_bool(const json::Value& value) {
  switch (value.type()) {
    case Type::kBool: return *value.as_bool();
    case Type::kInteger: return *value.as_integer<std::int64_t>() != 0;
    case Type::kUnsigned:
      // An unsigned value that does not fit a signed 64-bit integer is an error, not true.
      if (value.as_integer<std::int64_t>()) return *value.as_integer<std::uint64_t>() != 0;
      return fail<bool>("int_as_bool error");
    case Type::kFloat: return fail<bool>("int_as_bool error");
    case Type::kString: {
      // No non-ASCII letter lower-cases into the ASCII letters of "true" or
      // "false", so ASCII lower-casing decides exactly what Unicode would.
      std::string lower = *value.as_string();
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (lower == "true") return true;
      if (lower == "false") return false;
      // The parse is unsigned, so the string "-1" fails although the number -1 reads as true; "2"
      // is true and "0" or "+0" false.
      auto n = parse_decimal<std::uint32_t>(lower);
      if (!n) return fail<bool>(message(n.error()));
      return *n != 0;
    }
    default: return fail<bool>("expected deserializer to bool");
  }
}

json::JsonResult<std::uint32_t> deserializer_int_or_str_to_u32(const json::Value& value) {
  return int_or_str<std::uint32_t>(value, "expected deserializer to u32",
                                   "number too large for u32");
}

json::JsonResult<std::int64_t> deserializer_int_or_str_to_i64(const json::Value& value) {
  return int_or_str<std::int64_t>(value, "expected deserializer to i64", "");
}

json::JsonResult<std::uint64_t> deserializer_int_or_str_to_u64(const json::Value& value) {
  return int_or_str<std::uint64_t>(value, "expected deserializer to u64", "");
}

json::JsonResult<std::string> deserializer_to_string(const json::Value& value) {
  return text_of(value);
}

json::JsonResult<std::optional<std::string>> deserializer_to_string_with_option(
    const json::Value& value) {
  // The optional is filled for every value, so a JSON null arrives as the text "null" and not as
  // an absent string.
  return std::optional<std::string>(text_of(value));
}

std::optional<std::vector<std::string>> deserialize_to_option_vec(const json::Value& value) {
  const json::Array* array = value.as_array();
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(array->size());
  // Every element yields one text, so positions match the array: ["a",1,null] becomes "a", "1",
  // "null".
  for (const json::Value& v : *array) out.push_back(text_of(v));
  return out;
}

std::optional<TextMap> deserialize_to_option_map(const json::Value& value) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return std::nullopt;
  TextMap out;
  for (const json::Member& m : object->members) out.insert_or_assign(m.key, text_of(m.value));
  return out;
}

// Unlike deserialize_to_option_map, this drops non-string members: {"a":"1","b":2} keeps only "a",
// where the other also gives "b" as "2".
Result<TextMap> json_to_map(std::string_view text) {
  if (text.empty()) return TextMap{};
  auto value = json::parse(text);
  if (!value) return std::unexpected(EngineError::JsonParserFailed);
  TextMap out;
  if (const json::Object* object = value->as_object()) {
    for (const json::Member& m : object->members) {
      if (const std::string* s = m.value.as_string()) {
        out.insert_or_assign(m.key, *s);
      } else {
        // A later non-string value of a repeated key replaces the earlier one.
        out.erase(m.key);
      }
    }
  }
  return out;
}

std::string map_to_json(const TextMap& map) {
  // Starting from an explicit object makes an empty map come out as {}; a default nlohmann value
  // would be written as null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return json::dump(out);
}

std::string get_host(std::string_view address) {
  std::string_view rest = address;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  // The path goes first, so a colon after the slash cannot affect the result: "host:80/x" becomes
  // "host:80" here and "host" at the end.
  rest = rest.substr(0, rest.find('/'));
  if (rest.starts_with('[')) {
    // Brackets are handled before the colon cut, which would otherwise stop inside the IPv6
    // literal. Without a closing bracket the text falls through to that cut.
    if (auto close = rest.find(']'); close != std::string_view::npos) {
      return std::string(rest.substr(0, close + 1));
    }
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace vlim
