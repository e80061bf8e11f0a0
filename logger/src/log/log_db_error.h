#pragma once
// The log database's error. The engine converts it into its own error codes.

#include <cstdint>
#include <string>

namespace vlim::logging {

struct LogDbError {
  // In this order; the engine's conversion table follows it.
  enum class Kind : std::uint8_t {
    OpenFailed,           // carries a text
    DatabaseIOError,      // carries a text
    TargetNotFound,
    ContentTooLarge,
    EngineDropped,
    DatabaseThreadError,
  };

  Kind kind = Kind::DatabaseIOError;
  std::string text;  // only for OpenFailed and DatabaseIOError

  static LogDbError open_failed(std::string t) { return {Kind::OpenFailed, std::move(t)}; }
  static LogDbError io_error(std::string t) { return {Kind::DatabaseIOError, std::move(t)}; }
  static LogDbError of(Kind k) { return {k, {}}; }

  // Variant name, with the text quoted in parentheses for the two kinds that
  // carry one: OpenFailed("…"), DatabaseIOError("…").
  [[nodiscard]] std::string debug() const;

  bool operator==(const LogDbError&) const = default;
};

}  // namespace vlim::logging
