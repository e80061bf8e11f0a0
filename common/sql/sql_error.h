#pragma once
// The error of the SQL layer. Stores convert it into their own error at their
// boundary (the log database into LogDbError, the user database into DbError).

#include <cstdint>
#include <expected>
#include <string>

namespace vlim::common::sql {

struct SqlError {
  enum class Kind : std::uint8_t {
    Sqlite,            // SQLite reported `code` (an extended result code)
    NotFound,          // a query that must return a row returned none
    Conversion,        // a value does not fit the type it is bound as
    Unreadable,        // a stored column does not read as the type asked, or is missing
    PoolTimeout,       // the connection stayed in use for the whole wait
    InvalidMigration,  // a migration set that cannot be applied as given
    TransactionLost,   // SQLite rolled the transaction back on an earlier error
  };

  Kind kind = Kind::Sqlite;
  int code = 0;         // SQLite's extended result code, 0 for the other kinds
  std::string message;  // human-readable; never holds bound values or keys

  [[nodiscard]] static SqlError sqlite(int code, std::string message) {
    return {Kind::Sqlite, code, std::move(message)};
  }
  [[nodiscard]] static SqlError not_found() {
    return {Kind::NotFound, 0, "query returned no rows"};
  }
  [[nodiscard]] static SqlError of(Kind kind, std::string message) {
    return {kind, 0, std::move(message)};
  }

  [[nodiscard]] bool is_not_found() const noexcept { return kind == Kind::NotFound; }

  // e.g. Sqlite { code: 2067, message: "UNIQUE constraint failed: t.id" },
  // NotFound, PoolTimeout { message: "…" }.
  [[nodiscard]] std::string debug() const;

  bool operator==(const SqlError&) const = default;
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

}  // namespace vlim::common::sql
