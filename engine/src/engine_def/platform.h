#pragma once
// The host platform. Each value's number is also its number in the C
// interface; the text form is what requests to the servers name.

#include <fmt/format.h>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace vlim {

enum class Platform : std::uint8_t {
  Android = 0,
  iOS = 1,
  HarmonyOS = 2,
  Windows = 3,
  MacOS = 4,
  Linux = 5,
  Electron = 6,
  Web = 7,
  Unknown = 127,
};

[[nodiscard]] constexpr std::string_view to_string(Platform p) noexcept {
  switch (p) {
    case Platform::Android: return "Android";
    case Platform::iOS: return "iOS";
    case Platform::HarmonyOS: return "HarmonyOS";
    case Platform::Windows: return "Windows";
    case Platform::MacOS: return "MacOS";
    case Platform::Linux: return "Linux";
    case Platform::Electron: return "Electron";
    case Platform::Web: return "Web";
    case Platform::Unknown: return "Unknown";
  }
  return "Unknown";
}

inline std::ostream& operator<<(std::ostream& os, Platform p) {
  return os << to_string(p);
}

}  // namespace vlim

template <>
struct fmt::formatter<vlim::Platform> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vlim::Platform p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(to_string(p), ctx);
  }
};
