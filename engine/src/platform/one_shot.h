#pragma once
// OneShot<T>: one value, sent once, from any thread (host threads included),
// received by a coroutine or by a thread that blocks for it.
//
// Dropping the sender without sending completes the receiver with Closed;
// dropping the receiver makes a later send fail and hand the value back. A
// value sent before the receiver awaits is kept until it is taken.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/src/platform/async_wait.h"

namespace vlim {

namespace detail {

template <class T>
class OneShotState final : public CancelTarget {
 public:
  using Result = std::expected<T, WaitError>;
  using W = Waiter<Result>;

  std::mutex mu;
  std::condition_variable cv;  // for receive_blocking
  std::optional<T> value;
  bool sender_alive = true;
  bool sent = false;
  bool receiver_alive = true;
  std::shared_ptr<W> waiter;

  void cancel_waiter(WaiterBase* w) override {
    std::shared_ptr<W> done;
    {
      std::lock_guard lock(mu);
      if (waiter.get() != w || !waiter->claim()) return;
      done = std::move(waiter);
    }
    done->complete(std::unexpected(WaitError::Cancelled));
  }
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Delivers the value; gives it back when the receiver is gone or when this
  // sender was already used.
  std::expected<void, T> send(T v) {
    if (!st_) return std::unexpected(std::move(v));
    auto st = std::move(st_);
    std::shared_ptr<typename detail::OneShotState<T>::W> w;
    {
      std::lock_guard lock(st->mu);
      st->sender_alive = false;
      if (!st->receiver_alive) return std::unexpected(std::move(v));
      st->sent = true;
      if (st->waiter && st->waiter->claim()) {
        w = std::move(st->waiter);
      } else {
        st->value.emplace(std::move(v));
        st->cv.notify_all();
        return {};
      }
    }
    w->complete(std::move(v));
    return {};
  }

  // True once the receiver is gone: sending would fail.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }

  explicit operator bool() const noexcept { return st_ != nullptr; }

 private:
  void drop() {
    if (!st_) return;
    auto st = std::move(st_);
    std::shared_ptr<typename detail::OneShotState<T>::W> w;
    {
      std::lock_guard lock(st->mu);
      st->sender_alive = false;
      st->cv.notify_all();
      if (st->waiter && st->waiter->claim()) w = std::move(st->waiter);
    }
    if (w) w->complete(std::unexpected(WaitError::Closed));
  }

  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
class OneShotReceiver {
 public:
  using Result = std::expected<T, WaitError>;

  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // Completes with the value, Closed when the sender went away without
  // sending (or the value was already taken), or Cancelled. After Cancelled
  // the receiver may wait again.
  template <class Token = asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return asio::async_initiate<Token, void(Result)>(
        [st = st_](auto handler) {
          if (auto r = take_ready(st)) {
            auto ex = asio::get_associated_executor(handler, asio::system_executor());
            asio::post(ex, [h = std::move(handler), r = std::move(*r)]() mutable {
              std::move(h)(std::move(r));
            });
            return;
          }
          auto w = detail::make_waiter<Result>(std::move(handler), detail::NoPayload{}, st);
          if (!w) return;
          std::optional<Result> now;
          {
            std::lock_guard lock(st->mu);
            assert(!st->waiter && "one receive at a time");
            if (st->value || !st->sender_alive) {
              if (w->claim()) now = take_locked(*st);
            } else {
              st->waiter = w;
            }
          }
          if (now) w->complete(std::move(*now));
        },
        token);
  }

  // The value if it has arrived; Closed once it never will.
  std::optional<Result> try_receive() { return take_ready(st_); }

  // Waits on the calling thread. Never call it from a thread that runs the
  // runtime whose tasks would send the value.
  Result receive_blocking() {
    if (!st_) return std::unexpected(WaitError::Closed);
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->value || !st_->sender_alive; });
    return take_locked(*st_);
  }

 private:
  static Result take_locked(detail::OneShotState<T>& st) {
    if (!st.value) return std::unexpected(WaitError::Closed);
    T v = std::move(*st.value);
    st.value.reset();
    return v;
  }

  static std::optional<Result> take_ready(const std::shared_ptr<detail::OneShotState<T>>& st) {
    if (!st) return Result(std::unexpected(WaitError::Closed));
    std::lock_guard lock(st->mu);
    if (st->value || !st->sender_alive) return take_locked(*st);
    return std::nullopt;
  }

  void drop() {
    if (!st_) return;
    auto st = std::move(st_);
    std::optional<T> dropped;  // destroyed after the lock
    std::lock_guard lock(st->mu);
    st->receiver_alive = false;
    dropped = std::move(st->value);
    st->value.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(std::move(st))};
}

}  // namespace vlim
