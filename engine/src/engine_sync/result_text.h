#pragma once
// The "result" of a call's result record where success needs no detail:
// the empty text, or the error's bare name.

#include <string_view>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

[[nodiscard]] inline std::string_view result_text(EngineError error) noexcept {
  return error == EngineError::Success ? std::string_view() : error.name();
}

template <class T>
[[nodiscard]] std::string_view result_text(const Result<T>& result) noexcept {
  return result ? std::string_view() : result.error().name();
}

}  // namespace vlim
