#pragma once
// The user's daily quiet hours, as the server keeps them.

#include <cstdint>
#include <string>

namespace vlim {

struct QuietHours {
  std::string start_time;  // "hh:mm:ss"
  std::uint32_t minutes = 0;
  std::int32_t level = 0;
  bool operator==(const QuietHours&) const = default;
};

}  // namespace vlim
