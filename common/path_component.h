#pragma once
// Outside text used as one component of a file path (an app key, a user id,
// a file name inside our own folder) must stay exactly one plain component:
// it cannot climb out of its parent or name a folder below it.

#include <cstddef>
#include <string_view>

namespace vlim::common {

// The longest name a file system takes for one component, in bytes.
inline constexpr std::size_t kMaxPathComponentBytes = 255;

// False for the empty name, "." and "..", for a name holding '/', '\\', NUL
// or another control character, and for a name longer than
// kMaxPathComponentBytes (refused here, a folder made before it would stay
// behind when the operating system refuses the name).
[[nodiscard]] bool is_plain_path_component(std::string_view name) noexcept;

}  // namespace vlim::common
