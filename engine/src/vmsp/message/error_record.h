#pragma once
// The engine's error record: before an operation fails with an EngineError of
// its own making it writes "Error: <name>, <backtrace>" at error level to the
// developer log. Nothing is formed, and no stack captured, while the log is
// off.

#include <string_view>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

// Writes the record for `error` under `target` and gives `error` back, so a
// failure reads `return std::unexpected(record_error(kTarget, E));`.
EngineError record_error(std::string_view target, EngineError error);

}  // namespace vlim
