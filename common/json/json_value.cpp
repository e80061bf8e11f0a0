/*
 * Searches an object's members by key, reads numbers as doubles and names types for error texts.
 * Members sit in a plain vector without an index, so each lookup is a scan.
 */
#include "common/json/json_value.h"

#include <unordered_set>

namespace vlim::common::json {

const Value* Object::find(std::string_view key) const noexcept {
  // Walking from the back lets the last duplicate win: {"a":1,"a":2} gives 2.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::size_t Object::count(std::string_view key) const noexcept {
  std::size_t n = 0;
  for (const Member& m : members) n += m.key == key ? 1 : 0;
  return n;
}

const Member* Object::first_duplicate() const {
  // Small objects are the rule; a quadratic scan beats hashing there.
  constexpr std::size_t kLinearLimit = 16;
  if (members.size() <= kLinearLimit) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        // Because `i` ascends, the earliest repeat is returned: keys a, b, b, a give index 2.
        if (members[j].key == members[i].key) return &members[i];
      }
    }
    return nullptr;
  }
  // The set holds views into the members' own keys, so no key is copied and the list must stay
  // unchanged during the loop.
  std::unordered_set<std::string_view> seen;
  seen.reserve(members.size());
  for (const Member& m : members) {
    if (!seen.insert(m.key).second) return &m;
  }
  return nullptr;
}

std::optional<double> Value::as_double() const noexcept {
  // type() is the variant's index, so each std::get below matches the held alternative and cannot
  // throw.
  switch (type()) {
    case Type::kInteger: return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::kUnsigned: return static_cast<double>(std::get<std::uint64_t>(v_));
    case Type::kFloat: return std::get<double>(v_);
    default: return std::nullopt;
  }
}

std::string_view type_name(Type type) noexcept {
  switch (type) {
    case Type::kNull: return "null";
    case Type::kBool: return "boolean";
    case Type::kInteger:
    case Type::kUnsigned: return "integer";
    case Type::kFloat: return "float";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "unknown";
}

}  // namespace vlim::common::json
