#pragma once
// A parsed JSON value that keeps what the strict reader saw: object members in
// document order with duplicates intact, and numbers in the form they were
// written (negative integer, non-negative integer or float). Readers of
// struct-like objects refuse duplicated keys; conversions to a free JSON value
// (nlohmann) let the last value of a key win.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vlim::common::json {

class Value;
struct Member;

// Why a text could not be read, or why a value does not fit what a reader
// expects.
struct JsonError {
  std::string message;
  bool operator==(const JsonError&) const = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

using Array = std::vector<Value>;

// Member functions that touch the member list are defined after Member, so
// that the list's element type is complete where they are compiled.
class Object {
 public:
  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Every member in document order, duplicates included.
  std::vector<Member> members;

  // The value of the last member named `key`, or null when there is none.
  [[nodiscard]] const Value* find(std::string_view key) const noexcept;
  // How many members are named `key`.
  [[nodiscard]] std::size_t count(std::string_view key) const noexcept;
  // The first member whose key occurred before in the object, or null.
  [[nodiscard]] const Member* first_duplicate() const;

  [[nodiscard]] bool empty() const noexcept;
  [[nodiscard]] std::size_t size() const noexcept;
  bool operator==(const Object& other) const;
};

enum class Type : std::uint8_t {
  kNull,
  kBool,
  kInteger,   // written with a leading minus sign, held as int64
  kUnsigned,  // non-negative integer, held as uint64
  kFloat,     // written with a fraction or an exponent (or beyond 64 bits)
  kString,
  kArray,
  kObject,
};

class Value {
 public:
  Value() = default;
  explicit Value(std::nullptr_t) {}
  explicit Value(bool b) : v_(b) {}
  explicit Value(std::int64_t n) : v_(n) {}
  explicit Value(std::uint64_t n) : v_(n) {}
  explicit Value(double d) : v_(d) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(Array a) : v_(std::move(a)) {}
  explicit Value(Object o) : v_(std::move(o)) {}

  [[nodiscard]] Type type() const noexcept { return static_cast<Type>(v_.index()); }
  [[nodiscard]] bool is_null() const noexcept { return type() == Type::kNull; }
  [[nodiscard]] bool is_bool() const noexcept { return type() == Type::kBool; }
  // An integer of either sign (never a float).
  [[nodiscard]] bool is_integer() const noexcept {
    return type() == Type::kInteger || type() == Type::kUnsigned;
  }
  [[nodiscard]] bool is_float() const noexcept { return type() == Type::kFloat; }
  [[nodiscard]] bool is_number() const noexcept { return is_integer() || is_float(); }
  [[nodiscard]] bool is_string() const noexcept { return type() == Type::kString; }
  [[nodiscard]] bool is_array() const noexcept { return type() == Type::kArray; }
  [[nodiscard]] bool is_object() const noexcept { return type() == Type::kObject; }

  [[nodiscard]] std::optional<bool> as_bool() const noexcept {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
  }

  // The integer when it was written as one and fits in T; floats never
  // convert (1.0 is not an integer).
  template <std::integral T>
  requires(!std::same_as<T, bool>) [[nodiscard]] std::optional<T> as_integer() const noexcept {
    if (auto* u = std::get_if<std::uint64_t>(&v_)) {
      if (*u > static_cast<std::make_unsigned_t<T>>(std::numeric_limits<T>::max())) {
        return std::nullopt;
      }
      return static_cast<T>(*u);
    }
    if (auto* i = std::get_if<std::int64_t>(&v_)) {
      if constexpr (std::is_unsigned_v<T>) {
        if (*i < 0) return std::nullopt;
        if (static_cast<std::uint64_t>(*i) > std::numeric_limits<T>::max()) return std::nullopt;
      } else {
        if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) {
          return std::nullopt;
        }
      }
      return static_cast<T>(*i);
    }
    return std::nullopt;
  }

  // Any number as a double (integers convert, possibly rounding).
  [[nodiscard]] std::optional<double> as_double() const noexcept;

  [[nodiscard]] const std::string* as_string() const noexcept {
    return std::get_if<std::string>(&v_);
  }
  [[nodiscard]] std::string* as_string() noexcept { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  [[nodiscard]] Array* as_array() noexcept { return std::get_if<Array>(&v_); }
  [[nodiscard]] const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
  [[nodiscard]] Object* as_object() noexcept { return std::get_if<Object>(&v_); }

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      v_{nullptr};
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Object::Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline bool Object::empty() const noexcept {
  return members.empty();
}
inline std::size_t Object::size() const noexcept {
  return members.size();
}
inline bool Object::operator==(const Object& other) const {
  return members == other.members;
}

// Name of a JSON type for error texts: "null", "boolean", "integer",
// "float", "string", "array", "object".
[[nodiscard]] std::string_view type_name(Type type) noexcept;

}  // namespace vlim::common::json
