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
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vlim::logging {

namespace detail {

// First-in-first-out storage in one ring that doubles when full: a queue of
// small items allocates nothing per item (a list of blocks would allocate
// on the sending thread and free on the receiving one every few items). The
// ring of a large backlog is freed once it drains.
template <class T>
class RingQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  RingQueue() noexcept = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() { release(); }

  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] T& front() noexcept { return data_[head_]; }

  void push_back(T item) {
    if (size_ == capacity_) grow();
    std::construct_at(data_ + ((head_ + size_) & (capacity_ - 1)), std::move(item));
    ++size_;
  }

  void pop_front() noexcept {
    std::destroy_at(data_ + head_);
    head_ = (head_ + 1) & (capacity_ - 1);
    if (--size_ == 0) {
      head_ = 0;
      if (capacity_ > kKeptCapacity) release();
    }
  }

  void swap(RingQueue& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  static constexpr std::size_t kFirstCapacity = 64;
  // Largest ring kept once empty.
  static constexpr std::size_t kKeptCapacity = 8192;

  void grow() {
    const std::size_t bigger = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    T* moved = std::allocator<T>().allocate(bigger);
    for (std::size_t i = 0; i < size_; ++i) {
      T& from = data_[(head_ + i) & (capacity_ - 1)];
      std::construct_at(moved + i, std::move(from));
      std::destroy_at(&from);
    }
    if (data_ != nullptr) std::allocator<T>().deallocate(data_, capacity_);
    data_ = moved;
    capacity_ = bigger;
    head_ = 0;
  }

  void release() noexcept {
    for (; size_ > 0; --size_) {
      std::destroy_at(data_ + head_);
      head_ = (head_ + 1) & (capacity_ - 1);
    }
    if (data_ != nullptr) std::allocator<T>().deallocate(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    head_ = 0;
  }

  T* data_ = nullptr;
  std::size_t capacity_ = 0;  // zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  RingQueue<T> items;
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

  // Whether a send would still reach the receiver.
  [[nodiscard]] bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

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
    detail::RingQueue<T> orphaned;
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
