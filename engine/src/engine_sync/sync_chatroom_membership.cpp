// The engine handle's chat-room joins, quit and member info. Each job writes
// its T record, checks its arguments and the link, and hands its query over
// (or parks it behind the room's join or quit under way); the result
// closure writes the R record when the answer has been handled. A failed
// check answers at once and changes nothing.
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/dev_log.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/chatroom_info.h"
#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/engine_sync/api_log.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/module/chatroom/chatroom_join.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/vmsp/request/request_builder.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

using Engine = std::shared_ptr<EngineContext>;
template <class T>
using RoomReply = PoolCallback<Result<T>>;

constexpr std::string_view kChatroomTarget = "vlim::module::chatroom";
constexpr std::uint32_t kMaxMsgPullCount = 50;
constexpr std::uint32_t kMaxQueryCount = 20;

// The room id, then the count against its limit, then the link; the first
// check that fails gives its error.
asio::awaitable<std::optional<EngineError>> check_room_call(EngineContext& engine,
                                                            std::string_view room_id,
                                                            std::string_view count_name,
                                                            std::uint32_t count,
                                                            std::uint32_t most) {
  if (!chatroom::room_id_fits(room_id)) co_return EngineError::InvalidArgumentTargetId;
  if (count > most) {
    common::dev_log::error(kChatroomTarget, "invalid '{}': {}", count_name, count);
    co_return EngineError::InvalidArgumentCount;
  }
  co_return co_await chatroom::require_connected(engine);
}

asio::awaitable<void> join_job(Engine engine, bool is_existing, std::string room_id,
                               std::uint32_t msg_pull_count, RoomReply<ChatroomJoinedInfo> reply) {
  ApiCall call(engine, is_existing ? "join_existing_chatroom" : "join_chatroom");
  call.call("room_id|msg_pull_count", {room_id, msg_pull_count});
  auto done = is_existing ? EngineAsync::join_existing_chatroom(std::move(call), std::move(reply))
                          : EngineAsync::join_chatroom(std::move(call), std::move(reply));
  if (auto refused = co_await check_room_call(*engine, room_id, "msg_pull_count", msg_pull_count,
                                              kMaxMsgPullCount)) {
    done(std::unexpected(*refused));
    co_return;
  }
  // Not awaited: the timer follows the link for as long as rooms are known,
  // and ends at once when the engine runs one already.
  spawn(engine->runtime().value_or(co_await asio::this_coro::executor),
        chatroom::start_rejoin_chatroom_timer(engine), "chatroom rejoin timer");
  co_await chatroom::join_chatroom_serialized(std::move(engine), std::move(room_id), msg_pull_count,
                                              false, is_existing, std::move(done));
}

asio::awaitable<void> quit_job(Engine engine, std::string room_id, RoomReply<void> reply) {
  ApiCall call(engine, "quit_chatroom");
  call.call("room_id", {room_id});
  auto done = EngineAsync::quit_chatroom(std::move(call), std::move(reply));
  std::optional<EngineError> refused;
  if (!chatroom::room_id_fits(room_id)) {
    refused = EngineError::InvalidArgumentTargetId;
  } else {
    refused = co_await chatroom::require_connected(*engine);
  }
  if (refused) {
    done(std::unexpected(*refused));
    co_return;
  }
  co_await chatroom::quit_chatroom_serialized(std::move(engine), std::move(room_id),
                                              std::move(done));
}

asio::awaitable<void> info_job(Engine engine, std::string room_id, std::uint32_t query_count,
                               HistoryOrder order, RoomReply<ChatroomInfo> reply) {
  ApiCall call(engine, "get_chatroom_info");
  call.call("room_id|query_count|order", {room_id, query_count, to_text(order)});
  auto done = EngineAsync::get_chatroom_info(std::move(call), std::move(reply));
  if (auto refused =
          co_await check_room_call(*engine, room_id, "query_count", query_count, kMaxQueryCount)) {
    done(std::unexpected(*refused));
    co_return;
  }
  // Keeps no room state: never parked behind a join or quit.
  VmspQuery query = engine->request_builder.build_get_chatroom_info(
      std::move(room_id), static_cast<std::int32_t>(query_count), order == HistoryOrder::Ascending,
      std::move(done));
  co_await engine->send_query(std::move(query));
}

}  // namespace

void EngineSync::join_chatroom(std::string room_id, std::uint32_t msg_pull_count,
                               JoinChatroomCallback callback) const {
  post([engine = context(), room_id = std::move(room_id), msg_pull_count,
        reply = cb_pool_once(std::move(callback))]() mutable {
    return join_job(std::move(engine), false, std::move(room_id), msg_pull_count, std::move(reply));
  });
}

void EngineSync::join_existing_chatroom(std::string room_id, std::uint32_t msg_pull_count,
                                        JoinChatroomCallback callback) const {
  post([engine = context(), room_id = std::move(room_id), msg_pull_count,
        reply = cb_pool_once(std::move(callback))]() mutable {
    return join_job(std::move(engine), true, std::move(room_id), msg_pull_count, std::move(reply));
  });
}

void EngineSync::quit_chatroom(std::string room_id,
                               UniqueFunction<void(Result<void>)> callback) const {
  post([engine = context(), room_id = std::move(room_id),
        reply = cb_pool_once(std::move(callback))]() mutable {
    return quit_job(std::move(engine), std::move(room_id), std::move(reply));
  });
}

void EngineSync::get_chatroom_info(std::string room_id, std::uint32_t query_count,
                                   HistoryOrder order,
                                   UniqueFunction<void(Result<ChatroomInfo>)> callback) const {
  post([engine = context(), room_id = std::move(room_id), query_count, order,
        reply = cb_pool_once(std::move(callback))]() mutable {
    return info_job(std::move(engine), std::move(room_id), query_count, order, std::move(reply));
  });
}

}  // namespace vlim
