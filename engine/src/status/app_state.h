#pragma once
// The host application's state, as the host reports it.

#include <cstdint>
#include <string_view>

namespace vlim {

enum class AppState : std::uint8_t { Foreground = 0, Background = 1, Hangup = 2, Terminate = 3 };

// Text form: the variant name.
[[nodiscard]] constexpr std::string_view app_state_name(AppState state) noexcept {
  switch (state) {
    case AppState::Foreground: return "Foreground";
    case AppState::Background: return "Background";
    case AppState::Hangup: return "Hangup";
    case AppState::Terminate: return "Terminate";
  }
  return "Foreground";
}

}  // namespace vlim
