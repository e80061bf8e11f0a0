/*
 * Renders an SqlError as one line of text for diagnostics: the kind's name, then its fields in
 * braces, with the code shown only for SQLite errors.
 */
#include "common/sql/sql_error.h"

#include "common/debug_string.h"

namespace vlim::common::sql {

namespace {

const char* kind_name(SqlError::Kind kind) {
  switch (kind) {
    case SqlError::Kind::Sqlite: return "Sqlite";
    case SqlError::Kind::NotFound: return "NotFound";
    case SqlError::Kind::Conversion: return "Conversion";
    case SqlError::Kind::Unreadable: return "Unreadable";
    case SqlError::Kind::PoolTimeout: return "PoolTimeout";
    case SqlError::Kind::InvalidMigration: return "InvalidMigration";
    case SqlError::Kind::TransactionLost: return "TransactionLost";
  }
  return "Sqlite";
}

}  // namespace

std::string SqlError::debug() const {
  std::string out = kind_name(kind);
  // NotFound carries a fixed message that adds nothing, so the name stands alone.
  if (kind == Kind::NotFound) return out;
  out += " { ";
  if (kind == Kind::Sqlite) out += "code: " + std::to_string(code) + ", ";
  out += "message: " + debug_quote(message) + " }";
  return out;
}

}  // namespace vlim::common::sql
