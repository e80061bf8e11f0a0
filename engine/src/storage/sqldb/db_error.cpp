#include "engine/src/storage/sqldb/db_error.h"

#include <sqlite3.h>

#include <utility>

#include "common/debug_string.h"
#include "common/dev_log.h"
#include "common/sql/connection.h"
#include "common/sql/sql_error.h"
#include "common/sql/write_failures.h"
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
    case Kind::Cut: return "Cut";
  }
  return "DatabaseIOError";
}

std::string DbError::debug() const {
  if (kind == Kind::OpenFailed || kind == Kind::DatabaseIOError) {
    return common::debug_variant(name(), text);
  }
  return std::string(name());
}

namespace {

// The scope of the job running on this thread, if any.
thread_local WriteFailureScope* current_scope = nullptr;

// A write the disk or the file system failed: it may pass, and while it
// lasts every write fails alike.
bool is_failed_write(const common::sql::SqlError& error) {
  if (error.kind != common::sql::SqlError::Kind::Sqlite) return false;
  const int primary = error.code & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_IOERR;
}

// What only a cut raises (common/sql/cut.h): a statement it interrupted, a
// commit it turned into a rollback.
bool is_cut(const common::sql::SqlError& error) {
  return error.kind == common::sql::SqlError::Kind::Sqlite &&
         (error.code == SQLITE_INTERRUPT || error.code == SQLITE_CONSTRAINT_COMMITHOOK);
}

DbError db_error_of(const common::sql::SqlError& error) {
  using Kind = common::sql::SqlError::Kind;
  // Before the constraints: what a cut left is no value refused.
  if (is_cut(error)) return DbError::of(DbError::Kind::Cut);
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

}  // namespace

WriteFailureScope::WriteFailureScope(common::sql::WriteFailures& failures,
                                     common::sql::Connection& conn)
    : failures_(failures),
      conn_(conn),
      changes_before_(sqlite3_total_changes64(conn.handle())),
      outer_(std::exchange(current_scope, this)) {}

WriteFailureScope::~WriteFailureScope() {
  current_scope = outer_;
}

void WriteFailureScope::finish(bool succeeded) {
  if (met_) {
    failures_.failed(1);
    return;
  }
  // A job that wrote nothing says nothing of whether writing works.
  if (!succeeded || sqlite3_total_changes64(conn_.handle()) == changes_before_) return;
  if (const auto failed = failures_.stored()) {
    dev_log::warn(kDbDefTarget, "writing the user database works again: {} writes failed", *failed);
  }
}

DbError db_error_from_sql(const common::sql::SqlError& error) {
  // The end of a login is no failure to tell.
  if (is_cut(error)) return db_error_of(error);
  bool reported = false;
  if (current_scope != nullptr && is_failed_write(error)) {
    current_scope->met_ = true;
    reported = !current_scope->failures_.failed(0);
  }
  if (!reported && dev_log::enabled()) {
    dev_log::error(kDbDefTarget, "SqlError: {}, {}", error.debug(), common::capture_stack());
  }
  DbError out = db_error_of(error);
  out.reported = reported;
  return out;
}

DbError raise_db_error(DbError error, std::string_view target) {
  if (dev_log::enabled()) {
    dev_log::error(target, "Error: {}, {}", error.debug(), common::capture_stack());
  }
  return error;
}

}  // namespace vlim
