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
class Connection;
struct SqlError;
class WriteFailures;
}  // namespace common::sql

struct DbError {
  enum class Kind : std::uint8_t {
    OpenFailed,       // carries a text
    DatabaseIOError,  // carries a text
    TargetNotFound,
    ContentTooLarge,
    EngineDropped,
    DatabaseThreadError,
    // The work belonged to a login whose end cut it (common/sql/cut.h):
    // nothing of it was kept. No failure of the store.
    Cut,
  };

  Kind kind = Kind::DatabaseIOError;
  std::string text;  // only for OpenFailed and DatabaseIOError
  // A DatabaseIOError of a statement that refused the values it was given (a
  // constraint, a value its column cannot take): the same values fail again
  // whatever else changes.
  bool refused_values = false;
  // Its failure was told already, by its store's record of a stretch of
  // failed writes: the conversions write no record of it. Not part of the
  // error's value.
  bool reported = false;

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

  bool operator==(const DbError& other) const {
    return kind == other.kind && text == other.text && refused_values == other.refused_values;
  }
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
// developer log, but for a failed write inside a WriteFailureScope whose
// stretch of failures has begun.
[[nodiscard]] DbError db_error_from_sql(const common::sql::SqlError& error);

// While a job of a user database runs on a thread: the store's failed
// writes (a full disk, an I/O error), which db_error_from_sql then reports
// once per stretch of failures instead of once per statement; the errors it
// does not report come marked `reported`. The job's end counts it among the
// failed writes when it met one; a job that wrote ends the stretch, with a
// record of how many writes failed meanwhile.
class WriteFailureScope {
 public:
  WriteFailureScope(common::sql::WriteFailures& failures, common::sql::Connection& conn);
  ~WriteFailureScope();
  WriteFailureScope(const WriteFailureScope&) = delete;
  WriteFailureScope& operator=(const WriteFailureScope&) = delete;

  // The job ended; `succeeded` when it gave a value.
  void finish(bool succeeded);

 private:
  friend DbError db_error_from_sql(const common::sql::SqlError& error);

  common::sql::WriteFailures& failures_;
  common::sql::Connection& conn_;
  std::int64_t changes_before_;
  bool met_ = false;
  WriteFailureScope* outer_;
};

// `error`, after its developer record ("Error: <debug form>, <stack>") under
// `target`: for the errors this layer raises itself (open failures, dropped
// engine, oversized content).
[[nodiscard]] DbError raise_db_error(DbError error, std::string_view target = kDbMapperTarget);

}  // namespace vlim
