// The replay of a chat room's queued join and quit queries, and the
// clean-up of a quit's answer.

#include <deque>
#include <string_view>

#include "common/dev_log.h"
#include "engine/src/cmp/answer.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/chatroom/chatroom.h"
#include "engine/src/module/chatroom/chatroom_join.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/request/chatroom/room_request.h"

namespace vlim::chatroom {

namespace {

constexpr std::string_view kChatroomTarget = "vlim::module::chatroom";

// The status a queued query moves its room to; none for a query that has no
// business in the queue.
std::optional<ChatroomStatus> status_for(std::string_view method) noexcept {
  if (method == "joinChrm" || method == "joinChrmR") return ChatroomStatus::joining();
  if (method == "exitChrm") return ChatroomStatus::leaving();
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> execute_chatroom_request_cache(std::shared_ptr<EngineContext> engine,
                                                     std::string room_id) {
  // Queries that have no business in the queue, answered once it is free.
  std::deque<VmspQuery> dropped;
  {
    auto cache = co_await engine->chatroom_context().get_cache_request_map();
    const auto queue = cache->find(room_id);
    if (queue == cache->end()) co_return;
    // An empty queue was left by the replay before this one.
    if (queue->second.empty()) {
      cache->erase(queue);
      co_return;
    }
    while (!queue->second.empty()) {
      VmspQuery query = std::move(queue->second.front());
      queue->second.pop_front();
      const auto status = status_for(query.topic);
      if (!status) {
        // No answer of its own would replay the queue: the next query goes now.
        common::dev_log::error(kChatroomTarget, "chatroom unexpect request method: {}",
                               query.topic);
        dropped.push_back(std::move(query));
        continue;
      }
      // A request that began since the answer that runs this replay (a
      // rejoin, or a join of the host) goes first: this query keeps its
      // place, and that request's answer replays the queue again.
      if (!co_await take_turn(*engine, room_id, *status)) {
        queue->second.push_front(std::move(query));
        break;
      }
      bind_room_stay(query, co_await engine->chatroom_context().get_stay(room_id));
      co_await engine->send_query(std::move(query));
      break;
    }
  }
  for (auto& query : dropped) {
    co_await answer_request(engine, std::move(query.request), EngineError::RequestCanceled);
  }
}

asio::awaitable<void> quit_chatroom_clean_up(std::shared_ptr<EngineContext> engine,
                                             std::shared_ptr<UserLogin> login, std::string room_id,
                                             bool same_stay) {
  if (!same_stay) {
    if (co_await engine->chatroom_context().get_stay(room_id) != 0) co_return;
    co_await clear_message_and_kv(std::move(engine), std::move(login), std::move(room_id));
    co_return;
  }
  co_await cancel_pull_message_delay(engine, room_id);
  co_await cancel_sync_kv_delay(engine, room_id);
  co_await clear_message_and_kv(std::move(engine), std::move(login), std::move(room_id));
}

}  // namespace vlim::chatroom
