#pragma once
// AsyncMutex<T>: a mutex for coroutines, guarding a value of type T.
//
// Waiters are served in arrival order, and unlocking hands the lock straight
// to the first of them, so a stream of new lockers cannot overtake a waiter.
// The guard owns a reference to the lock's state: it is an ordinary value that
// can be moved, kept across `co_await` and released on any thread. A guard that
// was granted to a waiter whose coroutine is destroyed before it runs is
// released with it, so the lock never stays held by nobody.
//
// The lock itself does not depend on T: it is compiled once (MutexCore, in
// async_mutex.cpp), and AsyncMutex<T> only adds the value and the typed guard.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "engine/src/platform/async_wait.h"

namespace vlim {

template <class T>
class AsyncMutex;

namespace detail {

class MutexCore;

// Ownership of a locked MutexCore; releasing it hands the lock on.
class MutexHold {
 public:
  MutexHold() = default;
  explicit MutexHold(std::shared_ptr<MutexCore> core) noexcept : core_(std::move(core)) {}
  MutexHold(MutexHold&&) noexcept = default;
  MutexHold& operator=(MutexHold&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~MutexHold() { release(); }

  explicit operator bool() const noexcept { return core_ != nullptr; }
  MutexCore* core() const noexcept { return core_.get(); }

  void release() {
    if (core_) unlock(std::move(core_));
  }

 private:
  static void unlock(std::shared_ptr<MutexCore> core);

  std::shared_ptr<MutexCore> core_;
};

using MutexGrant = std::expected<MutexHold, WaitError>;

class MutexCore : public CancelTarget {
 public:
  using W = Waiter<MutexGrant>;

  // The hold at once, or an empty one when the lock is taken.
  static MutexHold try_lock(const std::shared_ptr<MutexCore>& self);
  // Grants `w` the lock now or queues it (a null `w` does nothing).
  static void lock(const std::shared_ptr<MutexCore>& self, std::shared_ptr<W> w);
  // The hold, waiting for it; a cancelled wait throws operation_aborted.
  static asio::awaitable<MutexHold> acquire(std::shared_ptr<MutexCore> self);

  std::size_t queued() const;
  void cancel_waiter(WaiterBase* w) override;

 private:
  friend class MutexHold;

  mutable std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<W>> queue_;
};

template <class T>
class MutexState final : public MutexCore {
 public:
  template <class... A>
  explicit MutexState(A&&... a) : value(std::forward<A>(a)...) {}
  T value;
};

}  // namespace detail

template <class T = std::monostate>
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&&) noexcept = default;

  T& operator*() const noexcept { return state().value; }
  T* operator->() const noexcept { return &state().value; }

  // Releases the lock early; ownership passes to the next waiter without the
  // lock ever being free.
  void unlock() { hold_.release(); }

 private:
  friend class AsyncMutex<T>;
  explicit AsyncMutexGuard(detail::MutexHold hold) noexcept : hold_(std::move(hold)) {}
  detail::MutexState<T>& state() const noexcept {
    return *static_cast<detail::MutexState<T>*>(hold_.core());
  }
  detail::MutexHold hold_;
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
          detail::MutexCore::lock(
              st, detail::make_waiter<detail::MutexGrant>(std::move(handler), detail::NoPayload{},
                                                          st, [](detail::MutexGrant g) -> Result {
                                                            if (!g)
                                                              return std::unexpected(g.error());
                                                            return Guard(std::move(*g));
                                                          }));
        },
        token);
  }

  // The guard at once, without suspending, in a coroutine. Only a
  // cancellation ends the wait without the guard; the coroutine is then being
  // torn down and its result is not read.
  asio::awaitable<Guard> lock() {
    auto st = st_;
    co_return Guard(co_await detail::MutexCore::acquire(std::move(st)));
  }

  // Number of waiters queued behind the holder (diagnostics and tests).
  std::size_t queued() const { return st_->queued(); }

  std::optional<Guard> try_lock() {
    if (auto h = detail::MutexCore::try_lock(st_)) return Guard(std::move(h));
    return std::nullopt;
  }

 private:
  std::shared_ptr<detail::MutexState<T>> st_;
};

}  // namespace vlim
