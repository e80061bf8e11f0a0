#include "engine/src/engine_def/chatroom_status.h"

#include <array>

namespace vlim {

namespace {

// Rows: current Joining..LeaveFailed; columns: requested Joining..Destroy.
// Idle and Destroy as current status, and Idle as requested status, are
// always allowed and handled before the table.
constexpr std::array<std::array<bool, 7>, 6> kAllowed = {{
    // Joining Joined JoinFailed Leaving Left  LeaveFailed Destroy
    {true, true, true, false, false, false, true},  // Joining
    {true, true, true, true, false, false, true},   // Joined
    {true, false, true, true, false, false, true},  // JoinFailed
    {false, false, false, true, true, true, true},  // Leaving
    {true, false, false, true, true, false, true},  // Left
    {true, false, false, true, false, true, true},  // LeaveFailed
}};

}  // namespace

bool ChatroomStatus::allowed(Kind from, Kind to) noexcept {
  if (from == Kind::Idle || from == Kind::Destroy || to == Kind::Idle) return true;
  const auto row = static_cast<std::size_t>(from) - 1;
  const auto col = static_cast<std::size_t>(to) - 1;
  return kAllowed[row][col];
}

bool ChatroomStatus::trans_to(const ChatroomStatus& requested) noexcept {
  if (!allowed(kind_, requested.kind_)) return false;
  *this = requested;
  return true;
}

std::string_view ChatroomStatus::name() const noexcept {
  switch (kind_) {
    case Kind::Idle: return "Idle";
    case Kind::Joining: return "Joining";
    case Kind::Joined: return "Joined";
    case Kind::JoinFailed: return "JoinFailed";
    case Kind::Leaving: return "Leaving";
    case Kind::Left: return "Left";
    case Kind::LeaveFailed: return "LeaveFailed";
    case Kind::Destroy: return "Destroy";
  }
  return "Idle";
}

}  // namespace vlim
