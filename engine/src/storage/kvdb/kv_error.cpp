/*
 * Renders a key/value file error as text for logs and stream output.
 */
#include "engine/src/storage/kvdb/kv_error.h"

#include "common/debug_string.h"

namespace vlim {

std::string_view KvError::name() const noexcept {
  switch (kind) {
    case Kind::OpenFailed: return "OpenFailed";
    case Kind::IOError: return "IOError";
    case Kind::SerializationError: return "SerializationError";
  }
  // Reached only by a value outside the enumeration, which then reads as IOError.
  return "IOError";
}

std::string KvError::debug() const {
  if (kind == Kind::OpenFailed) return common::debug_variant(name(), text);
  return std::string(name());
}

}  // namespace vlim
