// The serialized join of a chat room, the quit of a room that blocked the
// user, and the rule they share: send now, or queue behind the room's
// request under way.

#include <string_view>
#include <utility>

#include "common/dev_log.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/chatroom/chatroom.h"
#include "engine/src/module/chatroom/chatroom_join.h"
#include "engine/src/module/chatroom/chatroom_kv_api.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/request/chatroom/room_request.h"
#include "engine/src/vmsp/request/request_builder.h"

namespace vlim::chatroom {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kChatroomTarget = "vlim::module::chatroom";

}  // namespace

asio::awaitable<void> send_or_queue(std::shared_ptr<EngineContext> engine, std::string room_id,
                                    VmspQuery query, ChatroomStatus status) {
  ChatroomContext& rooms = engine->chatroom_context();
  {
    // Held across the test and the change (the replay of the queue holds it
    // the same way), so two of these for one room cannot both find it free.
    auto queue = co_await rooms.get_cache_request_map();
    if (!co_await take_turn(*engine, room_id, status)) {
      (*queue)[std::move(room_id)].push_back(std::move(query));
      co_return;
    }
    // Its answer then tells this stay of the room from a later one.
    bind_room_stay(query, co_await rooms.get_stay(room_id));
  }
  // Outside the lock: without a live link the query is answered here and
  // then, and its answer replays the queue, which takes the lock.
  co_await engine->send_query(std::move(query));
}

asio::awaitable<bool> take_turn(EngineContext& engine, std::string room_id, ChatroomStatus status) {
  if (co_await engine.chatroom_context().is_requesting(room_id)) co_return false;
  // A refused change (a join that began elsewhere) waits as well: its
  // answer replays the queue.
  co_return co_await engine.set_chatroom_status(std::move(room_id), status);
}

bool room_id_fits(std::string_view room_id) {
  if (!room_id.empty() && room_id.size() <= kMaxRoomIdLen) return true;
  common::dev_log::error(kChatroomTarget, "invalid 'room_id' length: {}", room_id.size());
  return false;
}

asio::awaitable<std::optional<EngineError>> require_connected(EngineContext& engine) {
  if ((co_await engine.get_connection_status()).kind() == ConnectionStatus::Kind::Connected) {
    co_return std::nullopt;
  }
  co_return record_error(kChatroomTarget, EngineError::ConnectionClosed);
}

asio::awaitable<void> quit_chatroom_serialized(std::shared_ptr<EngineContext> engine,
                                               std::string room_id, QuitResult report) {
  ChatroomContext& rooms = engine->chatroom_context();
  co_await rooms.set_ack_pending(room_id, false, "chatroom.quit_chatroom");
  co_await rooms.set_pull_time(room_id, 0);
  VmspQuery query = engine->request_builder.build_quit_chatroom(room_id, std::move(report));
  co_await send_or_queue(std::move(engine), std::move(room_id), std::move(query),
                         ChatroomStatus::leaving());
}

asio::awaitable<void> quit_blocked_chatroom(std::shared_ptr<EngineContext> engine,
                                            std::string room_id) {
  if (!room_id_fits(room_id) || co_await require_connected(*engine)) co_return;
  // Nobody waits for this quit's outcome; its answer still ends the room's
  // delays, clears its data and sends what was queued meanwhile.
  co_await quit_chatroom_serialized(std::move(engine), std::move(room_id), nullptr);
}

asio::awaitable<void> join_chatroom_serialized(std::shared_ptr<EngineContext> engine,
                                               std::string room_id, std::uint64_t msg_pull_count,
                                               bool is_rejoin, bool is_existing,
                                               JoinResult result) {
  ChatroomContext& rooms = engine->chatroom_context();
  // The join belongs to the login open as it begins: the room data it clears
  // and what its answer writes.
  auto login = co_await engine->db_agent().login();
  // A deployment of one room at a time: every other room is dropped first.
  const auto navi = co_await engine->env().get_navi_data();
  if (navi && navi->multi_chatroom == false) co_await rooms.clear(engine);
  // A rejoin keeps what the room stored before the link was lost.
  if (!is_rejoin) co_await clear_message_and_kv(engine, login, room_id);
  co_await rooms.set_is_kv_synced(room_id, false);
  VmspQuery query = engine->request_builder.build_join_existing_chatroom(
      room_id, msg_pull_count, is_rejoin, is_existing, std::move(result));
  // Also when it waits in the room's queue for a request before it.
  query.request->bind_login(std::move(login));
  co_await send_or_queue(std::move(engine), std::move(room_id), std::move(query),
                         ChatroomStatus::joining());
}

}  // namespace vlim::chatroom
