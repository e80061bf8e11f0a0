#pragma once
// One user's connection across connect attempts: the handle of the live link,
// the signals that cancel a connect or a navigation request in progress, the
// lock that lets one connect or reconnect run at a time, and the login token
// of the current connect. Copies share every slot; each slot has its own lock
// and none is held while taking another.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/async_rwlock.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/platform/work_count.h"

namespace vlim {

// Sending ends of the ping worker's and the connection manager's channels.
class PingAgent;
class CmpAgent;

// The handle of one live link. Dropping it drops the agents' senders, which
// ends their workers once no other sender is left.
class ConnectionContext {
 public:
  ConnectionContext(std::shared_ptr<PingAgent> ping_agent, std::shared_ptr<CmpAgent> cmp_agent);
  ConnectionContext(ConnectionContext&& other) noexcept;
  ConnectionContext& operator=(ConnectionContext&&) = delete;

  [[nodiscard]] const std::shared_ptr<PingAgent>& ping_agent() const noexcept {
    return ping_agent_;
  }
  [[nodiscard]] const std::shared_ptr<CmpAgent>& cmp_agent() const noexcept { return cmp_agent_; }

  // The id of the next outgoing query or publish: the counter plus one,
  // wrapping from 65535 to 1, never 0. Safe from several tasks at once.
  // Drawn under the link's read guard, hence const.
  [[nodiscard]] std::uint16_t next_message_id() const noexcept;
  [[nodiscard]] std::uint16_t last_message_id() const noexcept {
    return last_message_id_.load(std::memory_order_relaxed);
  }
  // Seeds the counter with the value the server's connect answer carries;
  // done under the link's read guard, hence const.
  void set_last_message_id(std::uint16_t id) const noexcept {
    last_message_id_.store(id, std::memory_order_relaxed);
  }

  // Whether a logout handed this link to its own end
  // (ConnectContext::hand_to_its_end).
  [[nodiscard]] bool is_leaving() const noexcept { return leaving_.has_value(); }

 private:
  friend class ConnectContext;

  std::shared_ptr<PingAgent> ping_agent_;
  std::shared_ptr<CmpAgent> cmp_agent_;
  mutable std::atomic<std::uint16_t> last_message_id_{0};
  // Held while the link is leaving: what a connect that follows the logout
  // waits for.
  std::optional<WorkCount::Ticket> leaving_;
};

class ConnectContext {
 public:
  // Fires (carrying nothing) to end a connect or a navigation request.
  using CancelSender = OneShotSender<std::monostate>;
  using LinkLock = AsyncRwLock<std::optional<ConnectionContext>>;

  ConnectContext();

  // Held by a connect or a reconnect for its whole run.
  asio::awaitable<AsyncMutexGuard<>> acquire_connecting_lock();

  asio::awaitable<std::optional<std::string>> get_cached_token();
  // Only the connect operation stores the token, once its attempts succeeded.
  asio::awaitable<void> set_cached_token(std::string token);
  asio::awaitable<void> clear_cache_token();

  // Counts the cancels of connects so far. A connect or reconnect takes one
  // when it is asked for and arms its sender with it: a cancel that came in
  // between (it had no sender to fire yet) still ends the run.
  [[nodiscard]] std::uint64_t connect_ticket() const noexcept;
  // Takes the stored sender out and fires it; nothing when none is stored.
  // The cancel of a connect also counts against every ticket taken before.
  asio::awaitable<void> cancel_connect();
  asio::awaitable<void> cancel_navi_request();
  // Stores a sender; one stored before is dropped unfired (its receiver sees
  // the channel closed). The connect's sender is stored only while no cancel
  // came since `ticket` was taken: false, and nothing stored, when one did.
  asio::awaitable<bool> set_connect_cancel_tx(CancelSender sender, std::uint64_t ticket);
  asio::awaitable<void> set_navi_request_cancel_tx(CancelSender sender);

  // Counts the host's connects: each one that begins takes the next
  // generation, from 1. A disconnect belongs to the generation current when
  // the host asked for it; once a newer connect began, its answer no longer
  // speaks for the connection.
  [[nodiscard]] std::uint64_t connect_generation() const noexcept;
  // The generation the new connect takes.
  asio::awaitable<std::uint64_t> begin_connect_generation();
  // Held while a disconnect of `generation` ends the connection, so that no
  // connect begins half-way through; empty when a newer connect began.
  asio::awaitable<std::optional<AsyncMutexGuard<std::uint64_t>>> hold_connect_generation(
      std::uint64_t generation);

  // The host's logout: ends every generation begun so far and cancels every
  // connect and reconnect asked for so far (see cancel_connect). It waits
  // while the user's files are being opened for one of those generations.
  asio::awaitable<void> end_connects();
  // Whether a logout ended `generation`.
  [[nodiscard]] bool is_generation_ended(std::uint64_t generation) const noexcept;
  // Held while the answer to a Connect of `generation` opens the user's
  // files, so that a logout ending that generation waits until they are
  // open, and closes them after; empty once a logout ended it.
  asio::awaitable<std::optional<AsyncMutexGuard<std::uint64_t>>> hold_unended_generation(
      std::uint64_t generation);

  // Shared access to the live link for the span of one operation; the caller
  // tests whether a link is up.
  asio::awaitable<LinkLock::ReadGuard> connection_context();
  // Replace or release the live link; both wait for every reader and drop
  // the old link before releasing the lock. A leaving link (see
  // hand_to_its_end) is not released here: only its own end lets it go.
  asio::awaitable<void> set_connection_context(ConnectionContext context);
  asio::awaitable<void> release_connection_context();
  // The same, only while the live link is the one of `link`, leaving or not:
  // the end of that link (its Disconnect answered or its wait over).
  asio::awaitable<void> release_connection_context_of(std::weak_ptr<CmpAgent> link);

  // A NoPush logout leaves the live link (of `link`) to its own end: the
  // server's answer to its Disconnect, that answer's wait, the socket's end,
  // destroy or the exit. Until then the acknowledgements of the sends on it
  // still come in, so nothing that follows the logout (a second disconnect,
  // a connect's failure, time-out or new link) releases it; its ping worker
  // stops, as nothing is kept alive any more. Nothing when `link` is no
  // longer the live one.
  asio::awaitable<void> hand_to_its_end(std::weak_ptr<CmpAgent> link);
  // Returns once no link handed to its end is live, or after `at_most`
  // (false then). What a connect waits for before it begins: its own link
  // would replace the leaving one, and the user's files it opens would take
  // what comes in on it.
  asio::awaitable<bool> wait_leaving_links(Millis at_most) const;

  // Set once when the engine stops, before its stop lets the link go or
  // stops the runtime: requests the link can no longer answer are then
  // answered EngineDropped instead of ConnectionClosed, so that a caller
  // tells the engine's end from a lost link.
  void mark_ending() noexcept { ending_->store(true); }
  [[nodiscard]] bool is_ending() const noexcept { return ending_->load(); }

 private:
  using CancelSlot = AsyncMutex<std::optional<CancelSender>>;

  static asio::awaitable<void> fire(CancelSlot& slot);
  static asio::awaitable<void> arm(CancelSlot& slot, CancelSender sender);

  std::shared_ptr<LinkLock> connection_context_;
  // A ticket per leaving link, held in its ConnectionContext.
  WorkCount leaving_links_;
  std::shared_ptr<CancelSlot> connect_cancel_tx_;
  // Changed only under the lock of connect_cancel_tx_.
  std::shared_ptr<std::atomic<std::uint64_t>> connect_cancels_;
  std::shared_ptr<CancelSlot> navi_request_cancel_tx_;
  // The value is changed only under the lock; the atomic lets it be read
  // without waiting.
  std::shared_ptr<AsyncMutex<std::uint64_t>> connect_generation_lock_;
  std::shared_ptr<std::atomic<std::uint64_t>> connect_generation_;
  // The newest generation a logout ended (0: none); changed only under
  // connect_generation_lock_.
  std::shared_ptr<std::atomic<std::uint64_t>> ended_generation_;
  std::shared_ptr<AsyncMutex<>> connecting_lock_;
  std::shared_ptr<AsyncMutex<std::optional<std::string>>> cached_token_;
  std::shared_ptr<std::atomic<bool>> ending_;
};

}  // namespace vlim
