/*
 * Turns SQL errors into the log database's own error value and renders that value as text.
 */
#include "logger/src/log/log_db_error.h"

#include "common/debug_string.h"
#include "common/dev_log.h"
#include "common/stack_capture.h"

namespace vlim::logging {

std::string LogDbError::debug() const {
  switch (kind) {
    case Kind::OpenFailed: return common::debug_variant("OpenFailed", text);
    case Kind::DatabaseIOError: return common::debug_variant("DatabaseIOError", text);
    case Kind::TargetNotFound: return "TargetNotFound";
    case Kind::ContentTooLarge: return "ContentTooLarge";
    case Kind::EngineDropped: return "EngineDropped";
    case Kind::DatabaseThreadError: return "DatabaseThreadError";
  }
  // Reached only when kind holds a value outside the enumerators, as each of them returns above.
  return "DatabaseThreadError";
}

LogDbError log_db_error_from_sql(const common::sql::SqlError& error) {
  namespace dev_log = common::dev_log;
  constexpr std::string_view kTarget = "vlim::logging::log_db";
  // The check spares the stack capture when the developer log is off.
  if (dev_log::enabled()) {
    dev_log::error(kTarget, "{}, {}", error.debug(), common::capture_stack());
  }
  // Returns before the warning, so a missing row never logs a DatabaseIOError line.
  if (error.is_not_found()) return LogDbError::of(LogDbError::Kind::TargetNotFound);
  dev_log::warn(kTarget, "DatabaseIOError: {}", error.debug());
  return LogDbError::io_error(error.message);
}

}  // namespace vlim::logging
