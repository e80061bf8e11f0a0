#pragma once
// Outside text used as one component of a file path (an app key, a user id,
// a file name inside our own folder) must stay exactly one plain component:
// it cannot climb out of its parent or name a folder below it.

#include <string_view>

namespace vlim::common {

// False for the empty name, "." and "..", and for a name holding '/', '\\',
// NUL or another control character.
[[nodiscard]] bool is_plain_path_component(std::string_view name) noexcept;

}  // namespace vlim::common
