/*
 * Checks a name's length, its reserved forms and its bytes.
 */
#include "common/path_component.h"

#include <algorithm>

namespace vlim::common {

bool is_plain_path_component(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxPathComponentBytes) {
    return false;
  }
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall below 0x20.
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
  });
}

}  // namespace vlim::common
