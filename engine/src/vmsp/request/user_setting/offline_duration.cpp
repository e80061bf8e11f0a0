#include "engine/src/vmsp/request/user_setting/offline_duration.h"

#include <limits>

#include "engine/src/vmsp/protobuf/conversation_bodies.h"

namespace vlim {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Only a and b of opposite signs overflow; the sign of a tells the side.
  return a >= 0 ? std::numeric_limits<std::int64_t>::max()
                : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::int32_t offline_duration_days(std::string_view text) noexcept {
  // The same reading as a conversation status's changed value.
  return parse_changed_value(text);
}

bool is_offline_duration_exceeded(std::int32_t days, std::int64_t connect_ack_time,
                                  std::int64_t last_pong) noexcept {
  // (2^31) days fit 64 bits many times over: only the difference can overflow.
  const std::int64_t allowed = (std::int64_t{days} - 1) * kDayMs;
  return saturating_sub(connect_ack_time, last_pong) > allowed;
}

}  // namespace vlim
