#include "engine/src/storage/sqldb/db_error.h"

#include <sqlite3.h>

#include "common/debug_string.h"
#include "common/dev_log.h"
#include "common/sql/sql_error.h"
#include "common/stack_capture.h"

namespace vlim {

namespace dev_log = common::dev_log;

std::string_view DbError::name() const noexcept {
  switch (kind) {
    case Kind::OpenFailed: return "OpenFailed";
    case Kind::DatabaseIOError: return "DatabaseIOError";
    case Kind::TargetNotFound: return "TargetNotFound";
    case Kind::ContentTooLarge: return "ContentTooLarge";
    case Kind::EngineDropped: return "EngineDropped";
    case Kind::DatabaseThreadError: return "DatabaseThreadError";
  }
  return "DatabaseIOError";
}

std::string DbError::debug() const {
  if (kind == Kind::OpenFailed || kind == Kind::DatabaseIOError) {
    return common::debug_variant(name(), text);
  }
  return std::string(name());
}

DbError db_error_from_sql(const common::sql::SqlError& error) {
  using Kind = common::sql::SqlError::Kind;
  if (dev_log::enabled()) {
    dev_log::error(kDbDefTarget, "SqlError: {}, {}", error.debug(), common::capture_stack());
  }
  switch (error.kind) {
    case Kind::Sqlite:
      switch (error.code & 0xff) {
        case SQLITE_CONSTRAINT:
        case SQLITE_TOOBIG:
        case SQLITE_MISMATCH: return DbError::values_refused(error.message);
        default: return DbError::io_error(error.message);
      }
    case Kind::NotFound: return DbError::of(DbError::Kind::TargetNotFound);
    case Kind::Conversion:
      // A value handed to the statement that its column cannot take.
      dev_log::warn(kDbDefTarget, "DatabaseIOError: {}", error.debug());
      return DbError::values_refused(error.message);
    case Kind::Unreadable:
      // A stored row the store cannot read: a fault of the store, which says
      // nothing of the values handed in.
    case Kind::PoolTimeout:
    case Kind::InvalidMigration:
    case Kind::TransactionLost: break;
  }
  dev_log::warn(kDbDefTarget, "DatabaseIOError: {}", error.debug());
  return DbError::io_error(error.message);
}

DbError raise_db_error(DbError error, std::string_view target) {
  if (dev_log::enabled()) {
    dev_log::error(target, "Error: {}, {}", error.debug(), common::capture_stack());
  }
  return error;
}

}  // namespace vlim
