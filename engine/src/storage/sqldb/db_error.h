#pragma once
// The error of the user database. Every user converts it with
// EngineError::from.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace vlim {

namespace common::sql {
struct SqlError;
}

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
  // A DatabaseIOError of a statement that refused the values it was given (a
  // constraint, a value its column cannot take): the same values fail again
  // whatever else changes.
  bool refused_values = false;

  static DbError open_failed(std::string t) { return {Kind::OpenFailed, std::move(t)}; }
  static DbError io_error(std::string t) { return {Kind::DatabaseIOError, std::move(t)}; }
  static DbError values_refused(std::string t) {
    return {Kind::DatabaseIOError, std::move(t), true};
  }
  static DbError of(Kind k) { return {k, {}}; }

  // The store refused the message (or row) for what it is: its content over
  // the row's limit, or values a statement refused. Storing it again fails
  // again, so it is never waited for; every other failure (a full disk, an
  // I/O error, a busy or closed database) may pass.
  [[nodiscard]] bool refuses_what_it_is() const noexcept {
    return kind == Kind::ContentTooLarge || refused_values;
  }

  // Text form: the bare variant name, payload not shown.
  [[nodiscard]] std::string_view name() const noexcept;
  // Debug form: OpenFailed("…"), DatabaseIOError("…"), or the bare name.
  [[nodiscard]] std::string debug() const;

  bool operator==(const DbError&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const DbError& e) { return os << e.debug(); }
};

template <class T>
using DbResult = std::expected<T, DbError>;

// Developer-log targets of the user database.
inline constexpr std::string_view kDbMapperTarget = "vlim::storage::sqldb::db_mapper";
inline constexpr std::string_view kModelsTarget = "vlim::storage::sqldb::models_impl";
inline constexpr std::string_view kDbDefTarget = "vlim::storage::sqldb::db_def";

// A failed statement as the user database reports it: a query that had to
// return a row and found none is TargetNotFound; every other failure is
// DatabaseIOError with the error's text (SQLite's message for a database
// error), marked refused_values when the statement refused its values (a
// constraint, a value too big or of the wrong type for its column); a stored
// column that cannot be read as asked is the store's fault, not the values',
// and is not so marked. Writes the SQL error with a captured stack to the
// developer log.
[[nodiscard]] DbError db_error_from_sql(const common::sql::SqlError& error);

// `error`, after its developer record ("Error: <debug form>, <stack>") under
// `target`: for the errors this layer raises itself (open failures, dropped
// engine, oversized content).
[[nodiscard]] DbError raise_db_error(DbError error, std::string_view target = kDbMapperTarget);

}  // namespace vlim
