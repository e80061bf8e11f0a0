#pragma once
// The log database's error. The engine converts it into its own error codes.

#include <cstdint>
#include <string>

#include "common/sql/sql_error.h"

namespace vlim::logging {

struct LogDbError {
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

  static LogDbError open_failed(std::string t) { return {Kind::OpenFailed, std::move(t)}; }
  static LogDbError io_error(std::string t) { return {Kind::DatabaseIOError, std::move(t)}; }
  static LogDbError of(Kind k) { return {k, {}}; }

  // Variant name, with the text quoted in parentheses for the two kinds that
  // carry one: OpenFailed("…"), DatabaseIOError("…").
  [[nodiscard]] std::string debug() const;

  bool operator==(const LogDbError&) const = default;
};

// An SQL error as the log database reports it: a query that found no row is
// TargetNotFound, anything else DatabaseIOError with the error's text. Writes
// the error (with a captured stack) to the developer log.
[[nodiscard]] LogDbError log_db_error_from_sql(const common::sql::SqlError& error);

}  // namespace vlim::logging
