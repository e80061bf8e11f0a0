#pragma once
// Outside text used as one component of a file path (an app key, a user id)
// must stay exactly one plain component: it cannot climb out of its parent
// or name a folder below it.

#include <algorithm>
#include <string_view>

namespace vlim::common {

// False for "", ".", "..", and for a text holding "/", "\", NUL or another
// control character.
[[nodiscard]] inline bool is_plain_component(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
  });
}

}  // namespace vlim::common
