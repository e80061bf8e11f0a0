#include "logger/src/log/log_db_error.h"

#include "common/debug_string.h"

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
  return "DatabaseThreadError";
}

}  // namespace vlim::logging
