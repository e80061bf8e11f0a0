#pragma once
// An unbounded first-in-first-out channel between threads, for the logging
// library's own threads (dispatch, database writer, log-command reporter).
//
// Any number of senders, one receiver. The channel closes when the last
// sender is gone: the receiver still gets every queued item, then the end.
// Sends fail once the receiver is gone. Sending never waits.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vlim::logging {

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  // While the receiver lingers: the queue length at which it wants waking.
  std::size_t wake_at = 0;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class ChannelReceiver;

template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& other) : state_(other.state_) { add_sender(); }
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(const ChannelSender& other) {
    if (this != &other) {
      drop();
      state_ = other.state_;
      add_sender();
    }
    return *this;
  }
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelSender() { drop(); }

  // Queues `item`; returns it back when the receiver is gone.
  [[nodiscard]] std::optional<T> send(T item) {
    bool wake = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::optional<T>(std::move(item));
      const bool was_empty = state_->items.empty();
      state_->items.push_back(std::move(item));
      wake = was_empty || state_->items.size() == state_->wake_at;
    }
    // The receiver sleeps on an empty queue or lingers for a full batch:
    // waking it for every item would cost the sender a system call per send.
    if (wake) state_->ready.notify_one();
    return std::nullopt;
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();

  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}

  void add_sender() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void drop() {
    if (!state_) return;
    bool closed = false;
    {
      std::lock_guard lock(state_->mutex);
      closed = --state_->senders == 0;
    }
    if (closed) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { drop(); }

  // Waits for the next item; nullopt once the channel is closed and drained.
  [[nodiscard]] std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  // Waits for at least one item, then moves up to `max` queued items into
  // `out`. Returns false once the channel is closed and drained.
  bool recv_batch(std::vector<T>& out, std::size_t max) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return false;
    while (!state_->items.empty() && max-- > 0) {
      out.push_back(std::move(state_->items.front()));
      state_->items.pop_front();
    }
    return true;
  }

  // Like recv_batch, but after the first item waits up to `linger` for the
  // batch to fill (or the channel to close): fewer, larger batches for a
  // consumer whose cost is per batch.
  template <class Rep, class Period>
  bool recv_batch_lingering(std::vector<T>& out, std::size_t max,
                            std::chrono::duration<Rep, Period> linger) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return false;
    if (state_->items.size() < max && state_->senders != 0 && linger > linger.zero()) {
      state_->wake_at = max;
      state_->ready.wait_for(lock, linger,
                             [&] { return state_->items.size() >= max || state_->senders == 0; });
      state_->wake_at = 0;
    }
    while (!state_->items.empty() && max-- > 0) {
      out.push_back(std::move(state_->items.front()));
      state_->items.pop_front();
    }
    return true;
  }

  // Waits up to `timeout` for an item or the close; false when neither came,
  // true when a receive would not wait.
  template <class Rep, class Period>
  bool wait_ready(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->ready.wait_for(lock, timeout,
                                  [&] { return !state_->items.empty() || state_->senders == 0; });
  }

  // Takes an item without waiting.
  [[nodiscard]] std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();

  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    std::deque<T> orphaned;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      orphaned.swap(state_->items);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace vlim::logging
