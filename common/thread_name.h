#pragma once
// Names the calling thread, as tools that list a process's threads show it
// (at most 15 bytes are kept). Every thread the library starts carries a
// name beginning "vlim-", so that what an engine leaves behind (or what
// else runs beside it) can be told apart by name.

#include <string_view>

namespace vlim::common {

void set_thread_name(std::string_view name) noexcept;

}  // namespace vlim::common
