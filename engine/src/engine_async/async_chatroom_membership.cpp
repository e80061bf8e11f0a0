// The result closures of the engine handle's chat-room joins, quit and
// member info: the call's R record, then the host's callback.
#include <utility>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_def/chatroom_info.h"
#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/engine_sync/api_result.h"

namespace vlim {

UniqueFunction<void(Result<ChatroomJoinedInfo>)> EngineAsync::join_chatroom(
    ApiCall call, UniqueFunction<void(Result<ChatroomJoinedInfo>)> host) {
  return reporting<ChatroomJoinedInfo>(std::move(call), std::move(host));
}

UniqueFunction<void(Result<ChatroomJoinedInfo>)> EngineAsync::join_existing_chatroom(
    ApiCall call, UniqueFunction<void(Result<ChatroomJoinedInfo>)> host) {
  return reporting<ChatroomJoinedInfo>(std::move(call), std::move(host));
}

UniqueFunction<void(Result<void>)> EngineAsync::quit_chatroom(
    ApiCall call, UniqueFunction<void(Result<void>)> host) {
  return reporting<void>(std::move(call), std::move(host));
}

UniqueFunction<void(Result<ChatroomInfo>)> EngineAsync::get_chatroom_info(
    ApiCall call, UniqueFunction<void(Result<ChatroomInfo>)> host) {
  return reporting<ChatroomInfo>(std::move(call), std::move(host));
}

}  // namespace vlim
