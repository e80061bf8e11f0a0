/*
 * Converts parsed values into nlohmann trees and writes trees as compact text. The templates hold
 * the logic once, and the public overloads choose the sorted or the ordered tree. to_text chains
 * both steps and replaces invalid UTF-8, so it needs no error result.
 */
#include "common/json/json_writer.h"

namespace vlim::common::json {
namespace {

template <class J>
std::string dump_any(const J& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, J::error_handler_t::replace);
}

template <class J>
JsonResult<std::string> dump_exact_any(const J& value) {
  try {
    // The strict handler throws on invalid UTF-8, and the catch turns that into an error result.
    return value.dump(-1, ' ', /*ensure_ascii=*/false, J::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    return std::unexpected(JsonError{"text that is not valid UTF-8"});
  }
}

// Recurses once per nesting level, so stack use grows with the depth of the value.
template <class J>
J convert(const Value& value) {
  switch (value.type()) {
    case Type::kNull: return J(nullptr);
    case Type::kBool: return J(*value.as_bool());
    // The case fixes the held type and the width matches, so the optional is never empty here.
    case Type::kInteger: return J(*value.as_integer<std::int64_t>());
    case Type::kUnsigned: return J(*value.as_integer<std::uint64_t>());
    case Type::kFloat: return J(*value.as_double());
    case Type::kString: return J(*value.as_string());
    case Type::kArray: {
      J out = J::array();
      for (const Value& v : *value.as_array()) out.push_back(convert<J>(v));
      return out;
    }
    case Type::kObject: {
      J out = J::object();
      // Indexing creates a key once and later assignments overwrite it: {"a":1,"b":2,"a":3} ends
      // with a=3, still ahead of b in the ordered tree.
      for (const Member& m : value.as_object()->members) out[m.key] = convert<J>(m.value);
      return out;
    }
  }
  return J(nullptr);
}

}  // namespace

std::string dump(const nlohmann::json& value) {
  return dump_any(value);
}
std::string dump(const nlohmann::ordered_json& value) {
  return dump_any(value);
}

JsonResult<std::string> dump_exact(const nlohmann::json& value) {
  return dump_exact_any(value);
}
JsonResult<std::string> dump_exact(const nlohmann::ordered_json& value) {
  return dump_exact_any(value);
}

nlohmann::json to_json(const Value& value) {
  return convert<nlohmann::json>(value);
}
nlohmann::ordered_json to_ordered_json(const Value& value) {
  return convert<nlohmann::ordered_json>(value);
}

std::string to_text(const Value& value) {
  return dump(to_json(value));
}

}  // namespace vlim::common::json
