#pragma once
// AsyncRwLock<T>: a read-write lock for coroutines, guarding a value of type T.
//
// Writer-preferring and fair: requests queue in arrival order, and once a
// writer waits, later readers queue behind it instead of joining the readers
// in place, so a stream of readers cannot starve a writer. When a writer
// leaves, every reader at the head of the queue enters together. Guards own a
// reference to the lock's state and may be held across `co_await`.
//
// The lock itself does not depend on T: it is compiled once (RwCore, in
// async_rwlock.cpp), and AsyncRwLock<T> only adds the value and the typed
// guards.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/platform/async_wait.h"

namespace vlim {

template <class T>
class AsyncRwLock;

namespace detail {

class RwCore;

// One reader's or the writer's ownership of an RwCore; releasing it lets the
// next waiters in.
class RwHold {
 public:
  RwHold() = default;
  RwHold(std::shared_ptr<RwCore> core, bool writer) noexcept
      : core_(std::move(core)), writer_(writer) {}
  RwHold(RwHold&&) noexcept = default;
  RwHold& operator=(RwHold&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
      writer_ = o.writer_;
    }
    return *this;
  }
  ~RwHold() { release(); }

  explicit operator bool() const noexcept { return core_ != nullptr; }
  RwCore* core() const noexcept { return core_.get(); }

  void release() {
    if (core_) unlock(std::move(core_), writer_);
  }

 private:
  static void unlock(std::shared_ptr<RwCore> core, bool writer);

  std::shared_ptr<RwCore> core_;
  bool writer_ = false;
};

using RwGrant = std::expected<RwHold, WaitError>;

class RwCore : public CancelTarget, public std::enable_shared_from_this<RwCore> {
 public:
  using W = Waiter<RwGrant>;

  // The hold at once, or an empty one when the lock cannot be entered now.
  static RwHold try_enter(const std::shared_ptr<RwCore>& self, bool writer);
  // Grants `w` the lock now or queues it (a null `w` does nothing).
  static void enter(const std::shared_ptr<RwCore>& self, std::shared_ptr<W> w, bool writer);
  // The hold, waiting for it; a cancelled wait throws operation_aborted.
  static asio::awaitable<RwHold> acquire(std::shared_ptr<RwCore> self, bool writer);

  std::size_t queued() const;
  void cancel_waiter(WaiterBase* w) override;

 private:
  friend class RwHold;
  struct Entry {
    std::shared_ptr<W> waiter;
    bool writer;
  };
  // Waiters granted under the lock, completed after it is released.
  struct Grants {
    std::vector<std::shared_ptr<W>> readers;
    std::shared_ptr<W> writer;
  };

  bool can_enter_locked(bool writer) const;
  Grants grant_locked();
  void prune_locked();
  static void complete(const std::shared_ptr<RwCore>& self, Grants g);

  mutable std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Entry> queue_;
};

template <class T>
class RwState final : public RwCore {
 public:
  template <class... A>
  explicit RwState(A&&... a) : value(std::forward<A>(a)...) {}
  T value;
};

}  // namespace detail

template <class T = std::monostate>
class AsyncReadGuard {
 public:
  AsyncReadGuard(AsyncReadGuard&&) noexcept = default;
  AsyncReadGuard& operator=(AsyncReadGuard&&) noexcept = default;

  const T& operator*() const noexcept { return state().value; }
  const T* operator->() const noexcept { return &state().value; }

  void unlock() { hold_.release(); }

 private:
  friend class AsyncRwLock<T>;
  explicit AsyncReadGuard(detail::RwHold hold) noexcept : hold_(std::move(hold)) {}
  detail::RwState<T>& state() const noexcept {
    return *static_cast<detail::RwState<T>*>(hold_.core());
  }
  detail::RwHold hold_;
};

template <class T = std::monostate>
class AsyncWriteGuard {
 public:
  AsyncWriteGuard(AsyncWriteGuard&&) noexcept = default;
  AsyncWriteGuard& operator=(AsyncWriteGuard&&) noexcept = default;

  T& operator*() const noexcept { return state().value; }
  T* operator->() const noexcept { return &state().value; }

  void unlock() { hold_.release(); }

 private:
  friend class AsyncRwLock<T>;
  explicit AsyncWriteGuard(detail::RwHold hold) noexcept : hold_(std::move(hold)) {}
  detail::RwState<T>& state() const noexcept {
    return *static_cast<detail::RwState<T>*>(hold_.core());
  }
  detail::RwHold hold_;
};

template <class T = std::monostate>
class AsyncRwLock {
 public:
  using ReadGuard = AsyncReadGuard<T>;
  using WriteGuard = AsyncWriteGuard<T>;
  using ReadResult = std::expected<ReadGuard, WaitError>;
  using WriteResult = std::expected<WriteGuard, WaitError>;

  template <class... A>
  explicit AsyncRwLock(A&&... a)
      : st_(std::make_shared<detail::RwState<T>>(std::forward<A>(a)...)) {}

  template <class Token = asio::use_awaitable_t<>>
  auto async_read(Token&& token = {}) {
    return async_enter<ReadGuard>(std::forward<Token>(token), false);
  }

  template <class Token = asio::use_awaitable_t<>>
  auto async_write(Token&& token = {}) {
    return async_enter<WriteGuard>(std::forward<Token>(token), true);
  }

  // In a coroutine: the guard, without suspending when the lock is free. Only
  // a cancellation of the coroutine ends the wait without the guard; it then
  // throws operation_aborted like any cancelled awaitable.
  asio::awaitable<ReadGuard> read() {
    auto st = st_;
    co_return ReadGuard(co_await detail::RwCore::acquire(std::move(st), false));
  }

  asio::awaitable<WriteGuard> write() {
    auto st = st_;
    co_return WriteGuard(co_await detail::RwCore::acquire(std::move(st), true));
  }

  // Number of waiters queued (diagnostics and tests).
  std::size_t queued() const { return st_->queued(); }

  std::optional<ReadGuard> try_read() {
    if (auto h = detail::RwCore::try_enter(st_, false)) return ReadGuard(std::move(h));
    return std::nullopt;
  }

  std::optional<WriteGuard> try_write() {
    if (auto h = detail::RwCore::try_enter(st_, true)) return WriteGuard(std::move(h));
    return std::nullopt;
  }

 private:
  template <class Guard, class Token>
  auto async_enter(Token&& token, bool writer) {
    using Result = std::expected<Guard, WaitError>;
    return asio::async_initiate<Token, void(Result)>(
        [st = st_, writer](auto handler) {
          detail::RwCore::enter(
              st,
              detail::make_waiter<detail::RwGrant>(std::move(handler), detail::NoPayload{}, st,
                                                   [](detail::RwGrant g) -> Result {
                                                     if (!g) return std::unexpected(g.error());
                                                     return Guard(std::move(*g));
                                                   }),
              writer);
        },
        token);
  }

  std::shared_ptr<detail::RwState<T>> st_;
};

}  // namespace vlim
