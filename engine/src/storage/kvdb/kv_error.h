#pragma once
// The error of a key/value file. Users convert it with EngineError::from.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace vlim {

struct KvError {
  enum class Kind : std::uint8_t {
    OpenFailed,          // carries a text: why the file could not be opened
    IOError,             // reading or writing the file failed
    SerializationError,  // reading or writing the stored JSON failed
  };

  Kind kind = Kind::IOError;
  std::string text;  // only for OpenFailed
  // Its failure was told already, by the file's record of a stretch of
  // failed writes: the conversions write no record of it. Not part of the
  // error's value.
  bool reported = false;

  static KvError open_failed(std::string t) { return {Kind::OpenFailed, std::move(t)}; }
  static KvError of(Kind k) { return {k, {}}; }

  // The bare variant name.
  [[nodiscard]] std::string_view name() const noexcept;
  // The name, and for OpenFailed the text quoted in parentheses: OpenFailed("…").
  [[nodiscard]] std::string debug() const;

  bool operator==(const KvError& other) const { return kind == other.kind && text == other.text; }
  friend std::ostream& operator<<(std::ostream& os, const KvError& e) { return os << e.debug(); }
};

}  // namespace vlim
