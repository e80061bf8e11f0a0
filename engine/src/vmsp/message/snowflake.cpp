/*
 * Supplies what separate id generators share, the counter and the clock reading, so that
 * generators made for a single id still draw successive numbers.
 */
#include "engine/src/vmsp/message/snowflake.h"

#include <chrono>

namespace vlim {

std::atomic<std::uint16_t> snow_flake_seq{0};

std::uint64_t snowflake_wall_clock_ms() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace vlim
