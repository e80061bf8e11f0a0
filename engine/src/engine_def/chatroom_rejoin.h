#pragma once
// What a connection-status change tells the chat-room rejoin timer.

#include <cstdint>

namespace vlim {

enum class ChatroomRejoinEventControl : std::uint8_t {
  Suspend = 0,  // stop rejoining for now (the link is gone)
  Rejoin = 1,   // the link is up: rejoin the rooms
  Stop = 2,     // the user logged out: leave the rooms for good
};

}  // namespace vlim
