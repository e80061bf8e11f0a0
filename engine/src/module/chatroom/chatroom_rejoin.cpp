// The chat-room rejoin timer and the steps it runs.

#include <optional>
#include <utility>

#include <boost/asio/deferred.hpp>

#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/chatroom/chatroom_join.h"
#include "engine/src/platform/chan.h"
#include "engine/src/platform/race.h"

namespace vlim::chatroom {

namespace asio = boost::asio;

namespace {

using Control = ChatroomRejoinEventControl;

// After a step found no room: the timer's own sender leaves the slot, so the
// next join starts a new timer, and the timer ends without sending itself a
// Stop, which could wait for room in its own channel. A sender that is not
// the timer's own was taken out by a logout, whose Stop is on its way: the
// timer goes on to handle it.
asio::awaitable<bool> end_after_empty_step(EngineContext& engine,
                                           const ChanReceiver<Control>& events) {
  std::optional<ChatroomContext::RejoinSender> own;
  {
    auto slot = co_await engine.chatroom_context().rejoin_sender().lock();
    if (!slot->has_value() || !events.is_fed_by(**slot)) co_return false;
    own = std::exchange(*slot, std::nullopt);
  }
  co_return true;
}

// The timer's loop. The engine is held only for a step: a timer must not
// keep a closed engine alive; the engine's end closes the channel.
asio::awaitable<void> run_rejoin_timer(std::weak_ptr<EngineContext> weak,
                                       ChanReceiver<Control> events, Millis step) {
  for (;;) {
    const auto got = co_await with_timeout(events.async_receive(asio::deferred), step);
    if (!got && got.error() != WaitError::TimedOut) co_return;  // no sender left
    auto engine = weak.lock();
    if (!engine) co_return;
    const Control control = got ? *got : Control::Rejoin;
    switch (control) {
      case Control::Suspend: co_await suspend_chatroom(engine); break;
      case Control::Rejoin:
        if (!co_await rejoin_chatroom(engine) && co_await end_after_empty_step(*engine, events)) {
          co_return;
        }
        break;
      case Control::Stop:
        co_await suspend_chatroom(engine);
        co_await clear_cache(engine);
        co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> start_rejoin_chatroom_timer(std::shared_ptr<EngineContext> engine) {
  std::optional<ChanReceiver<Control>> events;
  {
    auto slot = co_await engine->chatroom_context().rejoin_sender().lock();
    if (slot->has_value()) co_return;
    auto [sender, receiver] = Chan<Control>::bounded(1);
    *slot = std::move(sender);
    events.emplace(std::move(receiver));
  }
  const Millis step = engine->timeouts.chatroom_rejoin_step;
  std::weak_ptr<EngineContext> weak = engine;
  engine.reset();
  co_await run_rejoin_timer(std::move(weak), std::move(*events), step);
}

asio::awaitable<void> stop_rejoin_chatroom_timer(std::shared_ptr<EngineContext> engine) {
  std::optional<ChatroomContext::RejoinSender> sender;
  {
    auto slot = co_await engine->chatroom_context().rejoin_sender().lock();
    sender = std::exchange(*slot, std::nullopt);
  }
  // Outside the slot's lock: the timer drains its channel, and a timer that
  // has ended makes the send fail, which is of no concern.
  if (sender) (void)co_await sender->send(Control::Stop);
}

asio::awaitable<bool> rejoin_chatroom(std::shared_ptr<EngineContext> engine) {
  const auto rooms = co_await engine->chatroom_context().get_cache_info_map();
  if (rooms.empty()) co_return false;
  if ((co_await engine->get_connection_status()).kind() != ConnectionStatus::Kind::Connected) {
    co_return true;
  }
  // By the copy: a room that changed since is treated by what it was.
  for (const auto& [room_id, info] : rooms) {
    if (info.status.kind() != ChatroomStatus::Kind::JoinFailed) continue;
    co_await join_chatroom_serialized(engine, room_id,
                                      static_cast<std::uint64_t>(info.msg_pull_count), true,
                                      info.is_exist, nullptr);
  }
  co_return true;
}

asio::awaitable<void> suspend_chatroom(std::shared_ptr<EngineContext> engine) {
  const auto rooms = co_await engine->chatroom_context().get_cache_info_map();
  for (const auto& [room_id, info] : rooms) {
    const auto kind = info.status.kind();
    if (kind != ChatroomStatus::Kind::Joining && kind != ChatroomStatus::Kind::Joined) continue;
    (void)co_await engine->set_chatroom_status(
        room_id, ChatroomStatus::join_failed(EngineError::ConnectionClosed));
  }
}

asio::awaitable<void> clear_cache(std::shared_ptr<EngineContext> engine) {
  ChatroomContext& rooms = engine->chatroom_context();
  co_await rooms.clear(std::move(engine));
}

}  // namespace vlim::chatroom
