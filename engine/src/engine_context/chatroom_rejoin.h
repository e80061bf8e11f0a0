#pragma once
// The engine context's slot for the sending end of the chat-room rejoin
// timer's channel (capacity 1); filled while a timer runs.

#include <optional>

#include "engine/src/engine_def/chatroom_rejoin.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/chan.h"

namespace vlim {

struct ChatroomRejoinSlot {
  AsyncMutex<std::optional<ChanSender<ChatroomRejoinEventControl>>> sender;
};

}  // namespace vlim
