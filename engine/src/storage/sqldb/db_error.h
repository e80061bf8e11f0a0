#pragma once
// The error of the user database. Every user converts it with
// EngineError::from.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace vlim {

struct DbError {
  // In this order; the engine's conversion table follows it.
  enum class Kind : std::uint8_t {
    OpenFailed,       // carries a text
    DatabaseIOError,  // carries a text
    TargetNotFound,
    ContentTooLarge,
    EngineDropped,
    DatabaseThreadError,
  };

  Kind kind = Kind::DatabaseIOError;
  std::string text;  // only for OpenFailed and DatabaseIOError

  static DbError open_failed(std::string t) { return {Kind::OpenFailed, std::move(t)}; }
  static DbError io_error(std::string t) { return {Kind::DatabaseIOError, std::move(t)}; }
  static DbError of(Kind k) { return {k, {}}; }

  // Text form: the bare variant name, payload not shown.
  [[nodiscard]] std::string_view name() const noexcept;
  // Debug form: OpenFailed("…"), DatabaseIOError("…"), or the bare name.
  [[nodiscard]] std::string debug() const;

  bool operator==(const DbError&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const DbError& e) { return os << e.debug(); }
};

}  // namespace vlim
