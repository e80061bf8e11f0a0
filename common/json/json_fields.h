#pragma once
// Strict access to the members of struct-like objects: a declared key may
// occur at most once, and each value must have the declared JSON type
// (a text key refuses null and numbers, an integer key refuses strings,
// fractions and values outside its width).

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json/json_value.h"

namespace vlim::common::json {

// The value of `key`, null when absent, an error when it occurs twice.
[[nodiscard]] JsonResult<const Value*> unique_member(const Object& object, std::string_view key);

// Fails when `object` holds one of `keys` more than once.
[[nodiscard]] JsonResult<void> refuse_duplicates(const Object& object,
                                                 std::initializer_list<std::string_view> keys);

[[nodiscard]] JsonError type_error(const Value& value, std::string_view key,
                                   std::string_view expected);

[[nodiscard]] JsonResult<bool> expect_bool(const Value& value, std::string_view key);
[[nodiscard]] JsonResult<std::string> expect_string(const Value& value, std::string_view key);
[[nodiscard]] JsonResult<double> expect_number(const Value& value, std::string_view key);
[[nodiscard]] JsonResult<const Object*> expect_object(const Value& value, std::string_view key);
[[nodiscard]] JsonResult<const Array*> expect_array(const Value& value, std::string_view key);

template <std::integral T>
requires(!std::same_as<T, bool>)
    [[nodiscard]] JsonResult<T> expect_integer(const Value& value, std::string_view key) {
  if (auto n = value.as_integer<T>()) return *n;
  if (value.is_integer()) {
    return std::unexpected(JsonError{"integer out of range for `" + std::string(key) + "`"});
  }
  return std::unexpected(type_error(value, key, "an integer"));
}

}  // namespace vlim::common::json
