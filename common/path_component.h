#pragma once
// Names that become one component of a path (an app key naming a folder, a
// file name inside our own folder) must not be able to step out of it.

#include <string_view>

namespace vlim::common {

// False for the empty name, "." and "..", and for a name holding '/', '\\',
// NUL or another control character.
[[nodiscard]] bool is_plain_path_component(std::string_view name) noexcept;

}  // namespace vlim::common
