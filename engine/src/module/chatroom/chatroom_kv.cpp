// The key/value synchronisation of a chat room and its delayed
// synchronisation.

#include <algorithm>

#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/chatroom/chatroom.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/request/chatroom/room_request.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim::chatroom {

namespace {

// The room's synchronised version; a failed read (recorded by the agent)
// counts as none, so the server sends more rather than less.
asio::awaitable<std::int64_t> stored_version(EngineContext& engine,
                                             std::shared_ptr<UserLogin> login,
                                             std::string room_id) {
  auto version = co_await engine.db_agent()
                     .of(std::move(login))
                     .chatroom_get_kv_version_by_id(std::move(room_id));
  co_return version.value_or(0);
}

// A delayed synchronisation whose full time has run, for the login that
// armed it.
asio::awaitable<void> fire_sync_kv(std::shared_ptr<EngineContext> engine,
                                   std::shared_ptr<UserLogin> login, std::string room_id,
                                   bool after_join) {
  const ChatroomStatus status = co_await engine->chatroom_context().get_status(room_id);
  if (status.kind() != ChatroomStatus::Kind::Joined) co_return;
  const std::int64_t version = co_await stored_version(*engine, login, room_id);
  co_await sync_kv(std::move(engine), std::move(login), std::move(room_id), version, after_join);
}

}  // namespace

asio::awaitable<void> sync_kv(std::shared_ptr<EngineContext> engine,
                              std::shared_ptr<UserLogin> login, std::string room_id,
                              std::int64_t version, bool after_join) {
  if (!after_join) version = std::min(version, co_await stored_version(*engine, login, room_id));
  // Its answer then applies only to this stay of the room.
  const std::uint64_t stay = co_await engine->chatroom_context().get_stay(room_id);
  VmspQuery query =
      engine->request_builder.build_sync_chatroom_kv(std::move(room_id), version, after_join);
  bind_room_stay(query, stay);
  query.request->bind_login(std::move(login));
  co_await engine->send_query(std::move(query));
}

asio::awaitable<void> sync_kv_delay(std::shared_ptr<EngineContext> engine,
                                    std::shared_ptr<UserLogin> login, std::string room_id,
                                    ChatroomContext::Room only, bool after_join) {
  DelayFire fire = [login = std::move(login), after_join](std::shared_ptr<EngineContext> e,
                                                          std::string room) {
    return fire_sync_kv(std::move(e), login, std::move(room), after_join);
  };
  co_await arm_delay(std::move(engine), std::move(room_id), DelayKind::SyncKv, std::move(fire),
                     only);
}

asio::awaitable<void> cancel_sync_kv_delay(std::shared_ptr<EngineContext> engine,
                                           std::string room_id) {
  co_await cancel_delay(std::move(engine), std::move(room_id), DelayKind::SyncKv);
}

}  // namespace vlim::chatroom
