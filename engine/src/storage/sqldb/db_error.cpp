#include "engine/src/storage/sqldb/db_error.h"

#include "common/debug_string.h"

namespace vlim {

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

}  // namespace vlim
