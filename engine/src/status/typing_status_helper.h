#pragma once
// The typing indicator of private conversations. Sending: at most one typing
// status per conversation per interval. Receiving: per conversation, the
// users typing now, reported to the host's listener on every change; a user
// disappears when no new status came within the interval or when that
// user's next ordinary message arrives. The lists are recorded under the
// manager's locks and reported after them, in the order they were recorded,
// so a host listener that takes long never holds up the typing statuses.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/report_queue.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/status/listener_slot.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

class DbAgent;
struct MessageBox;

struct TypingStatus {
  std::string user_id;
  std::string typing_content_type;  // object name of what is being typed
  std::int64_t sent_time = 0;

  bool operator==(const TypingStatus&) const = default;
};

class TypingMessageManager : public std::enable_shared_from_this<TypingMessageManager> {
 public:
  // Conversation type, target id, channel id, the users typing there.
  using Slot =
      ListenerSlot<void(ConversationType, std::string, std::string, std::vector<TypingStatus>)>;
  using Listener = Slot::Listener;

  // A conversation's open sending window: its key and the serial it was
  // opened under, so that closing it never closes a window opened after it.
  struct Window {
    std::string key;
    std::uint64_t serial = 0;
  };

  static constexpr Millis kDefaultInterval{6'000};

  // `default_interval` serves while none is set (tests shorten it).
  [[nodiscard]] static std::shared_ptr<TypingMessageManager> new_(
      Millis default_interval = kDefaultInterval);

  // "<type name>;;;<target id>;;;<channel id>".
  [[nodiscard]] static std::string obtain_key(ConversationType conv_type,
                                              std::string_view target_id,
                                              std::string_view channel_id);

  // Opens the conversation's window before its typing status is sent, in
  // the caller's step: InvalidArgumentConversationType unless the
  // conversation is private, RequestOverFrequency (with its developer
  // record) while a window of it is open.
  [[nodiscard]] Result<Window> open_window(ConversationType conv_type, std::string_view target_id,
                                           std::string_view channel_id);
  // Ends the window once its send has ended: at once after a failed send,
  // one `interval` later (a timer on `ex`) after a successful one. Either
  // closes only this window: a window of the conversation opened since
  // (after another kind of message ended this one) stays open.
  void close_window(const asio::any_io_executor& ex, Window window, bool sent, Millis interval);
  // The interval a send started now keeps: the one set, else the default.
  asio::awaitable<Millis> typing_interval();
  // Before another kind of message is sent: the next typing status goes at
  // once.
  asio::awaitable<void> set_typing_status_end(ConversationType conv_type, std::string target_id,
                                              std::string channel_id);
  // 1000 to 60000 ms, else InvalidArgumentLimit (the interval stays).
  asio::awaitable<Result<void>> set_typing_status_disappear_interval(std::uint32_t ms);
  // Returns once a report in progress to the previous listener has ended;
  // reports still queued go to the new one.
  asio::awaitable<void> set_typing_status_listener(std::optional<Listener> listener);

  // A received typing status (ignored when the open database's user sent it,
  // or when the content is not a typing status).
  asio::awaitable<void> handle_receive_typing_message(DbAgent& agent, const MessageBox& message);
  // A received ordinary message: its sender stops typing there.
  asio::awaitable<void> handle_receive_other_message(const MessageBox& message);

 private:
  using Statuses = std::vector<TypingStatus>;  // least recently updated first
  using CancelSender = OneShotSender<std::monostate>;

  explicit TypingMessageManager(Millis default_interval);

  // Queues the report of a conversation's list; called under the map's lock.
  void report(const asio::any_io_executor& ex, const MessageBox& message, Statuses statuses);
  asio::awaitable<void> disappear(std::string key, std::string sender, MessageBox message,
                                  OneShotReceiver<std::monostate> cancelled);
  asio::awaitable<void> end_throttle_after(Window window, Millis wait);
  void close_now(const Window& window);

  const Millis default_interval_;
  AsyncMutex<std::map<std::string, Statuses>> typing_status_map_;
  AsyncMutex<std::map<std::string, CancelSender>> disappear_timer_map_;
  // Held only for a look-up or a change, never across a suspension: the
  // window is opened in the job's own step and closed from the send's
  // result, which cannot wait for a lock.
  std::mutex sent_typing_mutex_;
  struct Opened {
    std::int64_t accepted_ms = 0;  // system time the typing status was accepted
    std::uint64_t serial = 0;
  };
  std::map<std::string, Opened> sent_typing_map_;
  std::uint64_t last_serial_ = 0;  // under sent_typing_mutex_
  AsyncMutex<std::optional<Millis>> disappear_interval_;
  Slot typing_status_listener_;
  ReportQueue reports_;
};

}  // namespace vlim
