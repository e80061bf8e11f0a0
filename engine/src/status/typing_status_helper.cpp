/*
 * Throttles outgoing typing notices and tracks incoming ones. On the sending side, open_window
 * claims a conversation's key and refuses further claims until the window is closed, at once after
 * a failed send or an interval after a successful one. On the receiving side, a typing message
 * lists its sender and starts a timer; that timer, or another message from the sender, removes the
 * entry. The listener is then given the conversation's whole list.
 */
#include "engine/src/status/typing_status_helper.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/src/platform/race.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

constexpr std::string_view kTypingStatusHelperTarget = "vlim::status::typing_status_helper";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_private(ConversationType type) {
  return type.to_i32() == ConversationType(ConversationType::Private).to_i32();
}

}  // namespace

std::shared_ptr<TypingMessageManager> TypingMessageManager::new_(Millis default_interval) {
  return std::shared_ptr<TypingMessageManager>(new TypingMessageManager(default_interval));
}

TypingMessageManager::TypingMessageManager(Millis default_interval)
    : default_interval_(default_interval) {}

// Builds the key used by the throttle, status and timer maps. With target "u1" and an empty
// channel it is the type's text followed by ";;;u1;;;".
std::string TypingMessageManager::obtain_key(ConversationType conv_type, std::string_view target_id,
                                             std::string_view channel_id) {
  std::string key = conv_type.to_string();
  key += ";;;";
  key += target_id;
  key += ";;;";
  key += channel_id;
  return key;
}

asio::awaitable<Millis> TypingMessageManager::typing_interval() {
  auto stored = co_await disappear_interval_.lock();
  co_return stored->value_or(default_interval_);
}

// The key's presence is the throttle: the first call stores it with a fresh serial, and a call
// made while it is there gets RequestOverFrequency. A returned window must be closed, or the
// conversation stays blocked until set_typing_status_end.
Result<TypingMessageManager::Window> TypingMessageManager::open_window(
    ConversationType conv_type, std::string_view target_id, std::string_view channel_id) {
  if (!is_private(conv_type)) return std::unexpected(EngineError::InvalidArgumentConversationType);
  Window window{obtain_key(conv_type, target_id, channel_id)};
  {
    std::lock_guard lock(sent_typing_mutex_);
    if (!sent_typing_map_.contains(window.key)) {
      window.serial = ++last_serial_;
      sent_typing_map_.emplace(window.key, Opened{wall_ms(), window.serial});
      return window;
    }
  }
  return std::unexpected(
      record_error(kTypingStatusHelperTarget, EngineError::RequestOverFrequency));
}

// The serial keeps a late timer from closing a newer window. If window 1 is ended early and its
// key reopened as window 2, the timer of window 1 finds serial 2 and leaves the entry alone.
void TypingMessageManager::close_now(const Window& window) {
  std::lock_guard lock(sent_typing_mutex_);
  const auto it = sent_typing_map_.find(window.key);
  if (it != sent_typing_map_.end() && it->second.serial == window.serial) {
    sent_typing_map_.erase(it);
  }
}

void TypingMessageManager::close_window(const asio::any_io_executor& ex, Window window, bool sent,
                                        Millis interval) {
  if (!sent) {
    close_now(window);
    return;
  }
  spawn(ex, shared_from_this()->end_throttle_after(std::move(window), interval),
        "typing status throttle");
}

asio::awaitable<void> TypingMessageManager::end_throttle_after(Window window, Millis wait) {
  auto self = shared_from_this();
  co_await sleep(wait);
  close_now(window);
}

asio::awaitable<void> TypingMessageManager::set_typing_status_end(ConversationType conv_type,
                                                                  std::string target_id,
                                                                  std::string channel_id) {
  if (!is_private(conv_type)) co_return;
  std::lock_guard lock(sent_typing_mutex_);
  sent_typing_map_.erase(obtain_key(conv_type, target_id, channel_id));
}

asio::awaitable<Result<void>> TypingMessageManager::set_typing_status_disappear_interval(
    std::uint32_t ms) {
  // Both bounds are accepted; 999 and 60001 are refused. A disappearance timer already waiting
  // keeps the interval it read at its start.
  if (ms < 1000 || ms > 60000) co_return std::unexpected(EngineError::InvalidArgumentLimit);
  auto stored = co_await disappear_interval_.lock();
  *stored = Millis{ms};
  co_return Result<void>{};
}

asio::awaitable<void> TypingMessageManager::set_typing_status_listener(
    std::optional<Listener> listener) {
  return typing_status_listener_.set(std::move(listener));
}

// Takes the list by value, so callers may change or erase their entry right after the call. The
// posted task shares ownership of the manager.
void TypingMessageManager::report(const asio::any_io_executor& ex, const MessageBox& message,
                                  Statuses statuses) {
  reports_.post(ex,
                [self = shared_from_this(), type = message.conv_type, target = message.target_id,
                 channel = message.channel_id, statuses = std::move(statuses)]() mutable {
                  (void)self->typing_status_listener_.call(type, std::move(target),
                                                           std::move(channel), std::move(statuses));
                });
}

asio::awaitable<void> TypingMessageManager::handle_receive_typing_message(
    DbAgent& agent, const MessageBox& message) {
  // Notices from the user's own account are skipped; if the account id cannot be obtained, the
  // message is handled like anyone else's.
  auto own = co_await agent.get_user_id();
  if (own && *own == message.sender_id) co_return;
  // Another content under the typing name says nothing about typing.
  const auto* content = message.content.content_as<TypingStatusMessage>();
  if (content == nullptr) co_return;
  const std::string key = obtain_key(message.conv_type, message.target_id, message.channel_id);
  TypingStatus status{message.sender_id, content->object_name, message.sent_time};
  const auto ex = co_await asio::this_coro::executor;
  auto map = co_await typing_status_map_.lock();
  Statuses& statuses = (*map)[key];
  // Removing first leaves one entry per user, newest last: with A and B listed, a new notice from
  // A gives B, A.
  std::erase_if(statuses, [&](const TypingStatus& s) { return s.user_id == status.user_id; });
  statuses.push_back(std::move(status));
  report(ex, message, statuses);
  auto [cancel_tx, cancel_rx] = make_one_shot<std::monostate>();
  {
    // Locked while the status map is still held, the same order as in disappear; reversing it in
    // one place could deadlock the two.
    auto timers = co_await disappear_timer_map_.lock();
    auto it = timers->find(key);
    if (it != timers->end()) {
      (void)it->second.send(std::monostate{});
      timers->erase(it);
    }
    timers->emplace(key, std::move(cancel_tx));
  }
  spawn(ex, shared_from_this()->disappear(key, message.sender_id, message, std::move(cancel_rx)),
        "typing status disappear");
}

asio::awaitable<void> TypingMessageManager::disappear(std::string key, std::string sender,
                                                      MessageBox message,
                                                      OneShotReceiver<std::monostate> cancelled) {
  auto self = shared_from_this();
  const Millis wait = co_await typing_interval();
  auto elapsed = sleep(wait);
  auto cancel = cancelled.async_receive(asio::deferred);
  auto raced = co_await race(std::move(elapsed), std::move(cancel));
  // Index 0 is the sleep; another index means the cancel side finished first, and the newer
  // message's timer then looks after the entry.
  if (raced.first != 0) co_return;
  const auto ex = co_await asio::this_coro::executor;
  auto map = co_await typing_status_map_.lock();
  if (auto it = map->find(key); it != map->end()) {
    std::erase_if(it->second, [&](const TypingStatus& s) { return s.user_id == sender; });
    // Reported before the possible erase, so the host receives an empty list when the last typing
    // user is gone.
    report(ex, message, it->second);
    if (it->second.empty()) map->erase(it);
  }
  auto timers = co_await disappear_timer_map_.lock();
  timers->erase(key);
}

// Ends the sender's typing state ahead of the timer, which is not cancelled. If the list became
// empty and no new notice follows, the timer later finds no key and reports nothing.
asio::awaitable<void> TypingMessageManager::handle_receive_other_message(
    const MessageBox& message) {
  const std::string key = obtain_key(message.conv_type, message.target_id, message.channel_id);
  const auto ex = co_await asio::this_coro::executor;
  auto map = co_await typing_status_map_.lock();
  auto it = map->find(key);
  if (it == map->end()) co_return;
  std::erase_if(it->second, [&](const TypingStatus& s) { return s.user_id == message.sender_id; });
  report(ex, message, it->second);
  if (it->second.empty()) map->erase(it);
}

}  // namespace vlim
