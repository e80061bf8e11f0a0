// The chat-room message pull and its delayed pull.

#include <algorithm>
#include <limits>

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/chatroom/chatroom.h"
#include "engine/src/platform/race.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/request/request.h"
#include "logger/src/log/logger.h"

namespace vlim::chatroom {

namespace {

using TriggerSender = ChatroomContext::TriggerSender;

// The room's message pull count as the request carries it.
std::int32_t pull_count_of(std::int64_t count) noexcept {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      count, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// A delayed pull whose full time has run, for the login that armed it.
asio::awaitable<void> fire_pull(std::shared_ptr<EngineContext> engine,
                                std::shared_ptr<UserLogin> login, std::string room_id) {
  ChatroomContext& rooms = engine->chatroom_context();
  const ChatroomStatus status = co_await rooms.get_status(room_id);
  if (status.kind() != ChatroomStatus::Kind::Joined) co_return;
  const std::int64_t time = co_await rooms.get_pull_time(room_id);
  const std::int64_t count = co_await rooms.get_msg_pull_count(room_id);
  co_await pull_message(std::move(engine), std::move(login), std::move(room_id), time,
                        pull_count_of(count));
}

// The task of one armed delay. It holds the engine only weakly while it
// waits: a delay must not keep a closed engine alive for minutes.
asio::awaitable<void> wait_delay(std::weak_ptr<EngineContext> weak, std::string room_id,
                                 ChanReceiver<bool> trigger, Millis wait, DelayFire fire) {
  auto receive = trigger.async_receive(asio::deferred);
  const auto got = co_await with_timeout(std::move(receive), wait);
  // A value or the channel's close: cancelled or replaced.
  if (got || got.error() != WaitError::TimedOut) co_return;
  auto engine = weak.lock();
  if (!engine) co_return;
  co_await fire(std::move(engine), std::move(room_id));
}

// The pull of `room_id` unless one is pending; with `only`, the mark is set
// (and the pull sent) only while the room is that.
asio::awaitable<void> pull(std::shared_ptr<EngineContext> engine, std::shared_ptr<UserLogin> login,
                           std::string room_id, std::int64_t time, std::int32_t count,
                           std::optional<ChatroomContext::RoomIs> only) {
  ChatroomContext& rooms = engine->chatroom_context();
  const bool pending = co_await rooms.get_ack_pending(room_id);
  if (engine->logger) {
    engine->logger->info(
        "P-chatroom_pull_message-S",
        logging::Logger::create_log_content("room_id|is_ack_pending", {room_id, pending}), 0,
        logging::log_location());
  }
  if (pending) co_return;
  if (!only) {
    co_await rooms.set_ack_pending(room_id, true, "chatroom.pull_message");
  } else if (!co_await rooms.mark_ack_pending(room_id, "chatroom.pull_message", *only)) {
    co_return;
  }
  // Without a live link the query is answered ConnectionClosed, and that
  // answer clears the mark again.
  VmspQuery query =
      engine->request_builder.build_pull_chatroom_msg(std::move(room_id), time, count);
  query.request->bind_login(std::move(login));
  co_await engine->send_query(std::move(query));
}

}  // namespace

asio::awaitable<void> pull_message(std::shared_ptr<EngineContext> engine,
                                   std::shared_ptr<UserLogin> login, std::string room_id,
                                   std::int64_t time, std::int32_t count) {
  co_await pull(std::move(engine), std::move(login), std::move(room_id), time, count, std::nullopt);
}

asio::awaitable<void> pull_joined_message(std::shared_ptr<EngineContext> engine,
                                          std::shared_ptr<UserLogin> login, std::string room_id,
                                          std::int64_t time, std::int32_t count) {
  co_await pull(std::move(engine), std::move(login), std::move(room_id), time, count,
                ChatroomContext::RoomIs::Joined);
}

asio::awaitable<void> pull_present_message(std::shared_ptr<EngineContext> engine,
                                           std::shared_ptr<UserLogin> login, std::string room_id,
                                           std::int64_t time, std::int32_t count) {
  co_await pull(std::move(engine), std::move(login), std::move(room_id), time, count,
                ChatroomContext::RoomIs::Present);
}

asio::awaitable<void> pull_message_delay(std::shared_ptr<EngineContext> engine,
                                         std::shared_ptr<UserLogin> login, std::string room_id) {
  DelayFire fire = [login = std::move(login)](std::shared_ptr<EngineContext> e, std::string room) {
    return fire_pull(std::move(e), login, std::move(room));
  };
  co_await arm_delay(std::move(engine), std::move(room_id), DelayKind::PullMessage,
                     std::move(fire));
}

asio::awaitable<void> cancel_pull_message_delay(std::shared_ptr<EngineContext> engine,
                                                std::string room_id) {
  co_await cancel_delay(std::move(engine), std::move(room_id), DelayKind::PullMessage);
}

asio::awaitable<void> arm_delay(std::shared_ptr<EngineContext> engine, std::string room_id,
                                DelayKind kind, DelayFire fire, ChatroomContext::Room only) {
  ChatroomContext& rooms = engine->chatroom_context();
  // Stored only while the room is `only`: a delay must not bring back a
  // room dropped since its answer came.
  auto [sender, receiver] = Chan<bool>::bounded(1);
  const bool armed =
      kind == DelayKind::PullMessage
          ? co_await rooms.set_pull_message_trigger_tx(room_id, std::move(sender), only)
          : co_await rooms.set_sync_kv_trigger_tx(room_id, std::move(sender), only);
  if (!armed) co_return;
  const Millis wait = engine->timeouts.chatroom_delayed_sync;
  auto executor = engine->runtime().value_or(co_await asio::this_coro::executor);
  spawn(executor,
        wait_delay(engine, std::move(room_id), std::move(receiver), wait, std::move(fire)),
        kind == DelayKind::PullMessage ? "chatroom pull delay" : "chatroom kv sync delay");
}

asio::awaitable<void> cancel_delay(std::shared_ptr<EngineContext> engine, std::string room_id,
                                   DelayKind kind) {
  ChatroomContext& rooms = engine->chatroom_context();
  std::optional<TriggerSender> sender = kind == DelayKind::PullMessage
                                            ? co_await rooms.take_pull_message_trigger_tx(room_id)
                                            : co_await rooms.take_sync_kv_trigger_tx(room_id);
  // A delay that ended has no reader left: the failed send is of no concern.
  if (sender) (void)sender->try_send(true);
}

}  // namespace vlim::chatroom
