#pragma once
// What the built-in content kinds share: their place in the content
// interface, and the reading and writing of their JSON.
//
// Reading: a content's JSON object is split into the kind's own members and
// the rest; a repeated own key refuses the content, the rest goes to the base
// part (which never refuses the content). Own members are read by strict
// readers: a string only from a JSON string, an integer only from a JSON
// integer within range, a boolean only from true or false. Every reader
// leaves its target unchanged when the member is absent and reports false on
// a value it refuses.
//
// Writing: kinds with a fixed key order build an ordered tree, those with
// sorted keys a plain tree; both are written compact, and a text that is not
// valid UTF-8 fails the writing.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json_value.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/message/message_content.h"
#include "engine/src/vmsp/message/message_content_info.h"
#include "engine/src/vmsp/message/message_debug.h"
#include "engine/src/vmsp/message/message_trait.h"

namespace vlim {

// A kind that keeps the base part in `base_info`. Kinds compare equal when
// every field of their `tie()` does.
template <class Derived>
class ContentWithBase : public MessageContentTraitCloneable<Derived> {
 public:
  std::optional<BaseInfo> base_info;

  void set_base_info(std::optional<BaseInfo> base) override { base_info = std::move(base); }
  [[nodiscard]] const BaseInfo* get_base_info() const override {
    return base_info ? &*base_info : nullptr;
  }

  friend bool operator==(const Derived& a, const Derived& b) { return a.tie() == b.tie(); }
};

// A kind without a base part: one handed to it is dropped.
template <class Derived>
class ContentWithoutBase : public MessageContentTraitCloneable<Derived> {
 public:
  void set_base_info(std::optional<BaseInfo> base) override { static_cast<void>(base); }
  [[nodiscard]] const BaseInfo* get_base_info() const override { return nullptr; }

  friend bool operator==(const Derived& a, const Derived& b) { return a.tie() == b.tie(); }
};

// A content built inside the engine, wrapped with its message type and no raw
// text.
template <class Kind>
[[nodiscard]] MessageContent into_message_content(Kind content, MessageType msg_type) {
  return MessageContent(std::move(msg_type), std::nullopt,
                        std::make_unique<Kind>(std::move(content)));
}

namespace content_json {

using common::json::Array;
using common::json::JsonError;
using common::json::JsonResult;
using common::json::Member;
using common::json::Object;
using common::json::Value;
using OrderedJson = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// The reason given when a text cannot be read as `kind`.
[[nodiscard]] std::unexpected<JsonError> refused(std::string_view kind);

// The whole text as one JSON object, or none (not JSON, trailing text, not an
// object).
[[nodiscard]] std::optional<Object> parse_object(std::string_view text);
// The whole text as one JSON value, or none.
[[nodiscard]] std::optional<Value> parse_value(std::string_view text);

// The members of one object, split into the kind's own keys and the rest.
class Fields {
 public:
  Fields(const Object& object, std::initializer_list<std::string_view> own_keys);

  // False when one of the own keys occurs more than once.
  [[nodiscard]] bool ok() const noexcept { return ok_; }
  // The value of an own key, or null when it is absent.
  [[nodiscard]] const Value* get(std::string_view key) const noexcept;
  // The base part read from the members that are not own keys; absent when
  // that reading fails.
  [[nodiscard]] std::optional<BaseInfo> base_info() const;

 private:
  std::vector<std::pair<std::string_view, const Value*>> own_;
  Object base_members_;  // members under a base-part key that is not an own key
  bool ok_ = true;
};

// Strict readers; absent (null pointer) leaves `out` as it is and succeeds.
[[nodiscard]] bool read(const Value* value, std::string& out);
[[nodiscard]] bool read(const Value* value, bool& out);
[[nodiscard]] bool read(const Value* value, double& out);  // any JSON number
[[nodiscard]] bool read(const Value* value, std::vector<std::string>& out);
template <std::integral T>
requires(!std::same_as<T, bool>) [[nodiscard]] bool read(const Value* value, T& out) {
  if (!value) return true;
  const auto n = value->as_integer<T>();
  if (!n) return false;
  out = *n;
  return true;
}
// Any JSON integer, of whatever size, reduced to its low 16 bits.
[[nodiscard]] bool read_low16(const Value* value, std::uint16_t& out);
// A nullable member: null and absent give none, anything else the reader of T.
template <class T>
[[nodiscard]] bool read(const Value* value, std::optional<T>& out) {
  if (!value || value->is_null()) {
    out.reset();
    return true;
  }
  T v{};
  if (!read(value, v)) return false;
  out = std::move(v);
  return true;
}

// A positional (array) form of a record with `min` to `max` elements, or null.
[[nodiscard]] const Array* positional(const Value& value, std::size_t min, std::size_t max);
// Element i of a positional form, or null beyond its end.
[[nodiscard]] inline const Value* at(const Array& array, std::size_t i) noexcept {
  return i < array.size() ? &array[i] : nullptr;
}

// An object holding the base part's keys, for a content written in field
// order (the base part first) or with sorted keys.
[[nodiscard]] OrderedJson ordered_with_base(const std::optional<BaseInfo>& base);
[[nodiscard]] SortedJson sorted_with_base(const std::optional<BaseInfo>& base);

// Compact text of a written tree; JsonParserFailed when a text in it is not
// valid UTF-8, so that a host's text is never changed on the way.
[[nodiscard]] Result<std::string> dump(const OrderedJson& tree);
[[nodiscard]] Result<std::string> dump(const SortedJson& tree);

}  // namespace content_json
}  // namespace vlim
