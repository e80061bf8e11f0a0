/*
 * Looks up members of a parsed object and turns a value into one C++ type, or into an error that
 * names the key. A caller takes the pointer from unique_member, treats null as an absent key, and
 * hands the value to the expect function for its type. Those functions share type_error, so
 * mismatches read alike.
 */
#include "common/json/json_fields.h"

namespace vlim::common::json {

JsonResult<const Value*> unique_member(const Object& object, std::string_view key) {
  const Value* found = nullptr;
  for (const Member& m : object.members) {
    if (m.key != key) continue;
    // The scan goes on after the first hit, since only a full pass proves the key unique.
    if (found != nullptr) {
      return std::unexpected(JsonError{"duplicate field `" + std::string(key) + "`"});
    }
    found = &m.value;
  }
  return found;
}

JsonResult<void> refuse_duplicates(const Object& object,
                                   std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // An absent key is a success holding a null pointer, so `!found` is true only for a duplicate.
    if (auto found = unique_member(object, key); !found) return std::unexpected(found.error());
  }
  return {};
}

JsonError type_error(const Value& value, std::string_view key, std::string_view expected) {
  return JsonError{"invalid type: " + std::string(type_name(value.type())) + " for `" +
                   std::string(key) + "`, expected " + std::string(expected)};
}

JsonResult<bool> expect_bool(const Value& value, std::string_view key) {
  if (auto b = value.as_bool()) return *b;
  return std::unexpected(type_error(value, key, "a boolean"));
}

JsonResult<std::string> expect_string(const Value& value, std::string_view key) {
  if (const std::string* s = value.as_string()) return *s;
  return std::unexpected(type_error(value, key, "a string"));
}

JsonResult<double> expect_number(const Value& value, std::string_view key) {
  // Integers pass too: 7 gives 7.0, and one beyond 2^53 may be rounded.
  if (auto d = value.as_double()) return *d;
  return std::unexpected(type_error(value, key, "a number"));
}

JsonResult<const Object*> expect_object(const Value& value, std::string_view key) {
  // The pointer leads into `value` and must not outlive it.
  if (const Object* o = value.as_object()) return o;
  return std::unexpected(type_error(value, key, "an object"));
}

JsonResult<const Array*> expect_array(const Value& value, std::string_view key) {
  if (const Array* a = value.as_array()) return a;
  return std::unexpected(type_error(value, key, "an array"));
}

}  // namespace vlim::common::json
