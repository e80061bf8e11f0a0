#pragma once
// Developer-log target of the engine's definitions (error conversions, state
// machines).

#include <string_view>

namespace vlim {

inline constexpr std::string_view kEngineDefLogTarget = "vlim::engine_def";

}  // namespace vlim
