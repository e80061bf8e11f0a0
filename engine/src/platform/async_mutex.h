#pragma once
// AsyncMutex<T>: a mutex for coroutines, guarding a value of type T.
//
// Waiters are served in arrival order, and unlocking hands the lock straight
// to the first of them, so a stream of new lockers cannot overtake a waiter.
// The guard owns a reference to the lock's state: it is an ordinary value that
// can be moved, kept across `co_await` and released on any thread. A guard that
// was granted to a waiter whose coroutine is destroyed before it runs is
// released with it, so the lock never stays held by nobody.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/src/platform/async_wait.h"

namespace vlim {

template <class T>
class AsyncMutex;

template <class T>
class AsyncMutexGuard;

namespace detail {

template <class T>
class MutexState final : public CancelTarget {
 public:
  using Result = std::expected<AsyncMutexGuard<T>, WaitError>;
  using W = Waiter<Result>;

  template <class... A>
  explicit MutexState(A&&... a) : value(std::forward<A>(a)...) {}

  void cancel_waiter(WaiterBase* w) override {
    std::shared_ptr<W> done;
    {
      std::lock_guard lock(mu);
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->get() != w) continue;
        if (!(*it)->claim()) return;
        done = std::move(*it);
        queue.erase(it);
        break;
      }
    }
    if (done) done->complete(std::unexpected(WaitError::Cancelled));
  }

  std::mutex mu;
  bool locked = false;
  std::deque<std::shared_ptr<W>> queue;
  T value;
};

}  // namespace detail

template <class T = std::monostate>
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~AsyncMutexGuard() { unlock(); }

  T& operator*() const noexcept { return st_->value; }
  T* operator->() const noexcept { return &st_->value; }

  // Releases the lock early.
  void unlock() {
    if (!st_) return;
    auto st = std::move(st_);
    std::shared_ptr<typename detail::MutexState<T>::W> next;
    {
      std::lock_guard lock(st->mu);
      while (!st->queue.empty()) {
        auto w = std::move(st->queue.front());
        st->queue.pop_front();
        if (w->claim()) {
          next = std::move(w);
          break;
        }
      }
      if (!next) st->locked = false;
    }
    // Ownership passes to the next waiter without the lock ever being free.
    if (next) next->complete(AsyncMutexGuard(std::move(st)));
  }

 private:
  friend class AsyncMutex<T>;
  explicit AsyncMutexGuard(std::shared_ptr<detail::MutexState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::MutexState<T>> st_;
};

template <class T = std::monostate>
class AsyncMutex {
 public:
  using Guard = AsyncMutexGuard<T>;
  using Result = std::expected<Guard, WaitError>;

  template <class... A>
  explicit AsyncMutex(A&&... a)
      : st_(std::make_shared<detail::MutexState<T>>(std::forward<A>(a)...)) {}

  // Completes with the guard, or Cancelled through the cancellation slot.
  template <class Token = asio::use_awaitable_t<>>
  auto async_lock(Token&& token = {}) {
    return asio::async_initiate<Token, void(Result)>(
        [st = st_](auto handler) {
          auto w = detail::make_waiter<Result>(std::move(handler), detail::NoPayload{}, st);
          if (!w) return;
          bool now = false;
          {
            std::lock_guard lock(st->mu);
            if (!st->locked) {
              if (w->claim()) {
                st->locked = true;
                now = true;
              }
            } else {
              st->queue.push_back(w);
            }
          }
          if (now) w->complete(Guard(st));
        },
        token);
  }

  // The guard at once, without suspending, in a coroutine.
  asio::awaitable<Guard> lock() {
    if (auto g = try_lock()) co_return std::move(*g);
    auto r = co_await async_lock();
    // Only a cancellation ends the wait without the guard; the coroutine is
    // then being torn down and its result is not read.
    if (!r) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(*r);
  }

  // Number of waiters queued behind the holder (diagnostics and tests).
  std::size_t queued() const {
    std::lock_guard lock(st_->mu);
    std::size_t n = 0;
    for (auto& w : st_->queue) n += w->claimed() ? 0 : 1;
    return n;
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(st_->mu);
    if (st_->locked) return std::nullopt;
    st_->locked = true;
    return Guard(st_);
  }

 private:
  std::shared_ptr<detail::MutexState<T>> st_;
};

}  // namespace vlim
