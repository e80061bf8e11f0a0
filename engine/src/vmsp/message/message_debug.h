#pragma once
// Debug forms of message-model values in the record style used across the
// engine's diagnostics: Name { field: value, … }, texts quoted, optional
// values as Some(…) or None.

#include <fmt/format.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/debug_string.h"

namespace vlim {

[[nodiscard]] inline std::string debug_text(std::string_view text) {
  return common::debug_quote(text);
}

[[nodiscard]] inline std::string debug_some(std::string_view inner) {
  return fmt::format("Some({})", inner);
}

[[nodiscard]] inline std::string debug_option(const std::optional<std::string>& text) {
  return text ? debug_some(debug_text(*text)) : std::string("None");
}

template <class T>
requires std::integral<T> || std::floating_point<T>
[[nodiscard]] std::string debug_option(const std::optional<T>& n) {
  return n ? fmt::format("Some({})", *n) : std::string("None");
}

[[nodiscard]] inline std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(texts[i]);
  }
  out += "]";
  return out;
}

[[nodiscard]] inline std::string debug_option(const std::optional<std::vector<std::string>>& v) {
  return v ? debug_some(debug_list(*v)) : std::string("None");
}

// Builds "Name { a: 1, b: \"x\" }" (just "Name" without fields).
class DebugRecord {
 public:
  explicit DebugRecord(std::string_view name) : out_(name) {}

  // Without this a string literal would pick the bool overload.
  DebugRecord& field(std::string_view name, const char* formatted) {
    return field(name, std::string_view(formatted));
  }

  // `formatted` is the field's debug form, already rendered.
  DebugRecord& field(std::string_view name, std::string_view formatted) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += formatted;
    return *this;
  }
  DebugRecord& field(std::string_view name, bool b) {
    return field(name, std::string_view(b ? "true" : "false"));
  }

  [[nodiscard]] std::string finish() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace vlim
