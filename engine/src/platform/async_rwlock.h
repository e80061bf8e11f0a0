#pragma once
// AsyncRwLock<T>: a read-write lock for coroutines, guarding a value of type T.
//
// Writer-preferring and fair: requests queue in arrival order, and once a
// writer waits, later readers queue behind it instead of joining the readers
// in place, so a stream of readers cannot starve a writer. When a writer
// leaves, every reader at the head of the queue enters together. Guards own a
// reference to the lock's state and may be held across `co_await`.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/src/platform/async_wait.h"

namespace vlim {

template <class T>
class AsyncRwLock;
template <class T>
class AsyncReadGuard;
template <class T>
class AsyncWriteGuard;

namespace detail {

template <class T>
class RwState final : public CancelTarget, public std::enable_shared_from_this<RwState<T>> {
 public:
  using ReadResult = std::expected<AsyncReadGuard<T>, WaitError>;
  using WriteResult = std::expected<AsyncWriteGuard<T>, WaitError>;
  using RW = Waiter<ReadResult>;
  using WW = Waiter<WriteResult>;
  using Entry = std::variant<std::shared_ptr<RW>, std::shared_ptr<WW>>;

  // Waiters granted under the lock, completed after it is released.
  struct Grants {
    std::vector<std::shared_ptr<RW>> readers;
    std::shared_ptr<WW> writer;
  };

  template <class... A>
  explicit RwState(A&&... a) : value(std::forward<A>(a)...) {}

  void cancel_waiter(WaiterBase* w) override {
    Entry done;
    Grants g;
    {
      std::lock_guard lock(mu);
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        WaiterBase* p = std::visit([](auto& e) -> WaiterBase* { return e.get(); }, *it);
        if (p != w) continue;
        if (!p->claim()) return;
        done = std::move(*it);
        queue.erase(it);
        break;
      }
      // A cancelled writer at the head may have been holding readers back.
      g = grant_locked();
    }
    std::visit(
        [](auto& e) {
          if (e) e->complete(std::unexpected(WaitError::Cancelled));
        },
        done);
    complete(std::move(g));
  }

  // Admits whoever may enter now, in queue order.
  Grants grant_locked() {
    Grants g;
    while (!queue.empty() && !writer) {
      auto& head = queue.front();
      if (auto* r = std::get_if<std::shared_ptr<RW>>(&head)) {
        auto w = std::move(*r);
        queue.pop_front();
        if (w->claim()) {
          ++readers;
          g.readers.push_back(std::move(w));
        }
        continue;
      }
      auto& ww = std::get<std::shared_ptr<WW>>(head);
      if (ww->claimed()) {
        queue.pop_front();
        continue;
      }
      if (readers > 0) break;
      auto w = std::move(ww);
      queue.pop_front();
      if (w->claim()) {
        writer = true;
        g.writer = std::move(w);
      }
    }
    return g;
  }

  void complete(Grants g);

  // Drops waiters at the head whose context shut down under them.
  void prune_locked() {
    while (!queue.empty() && std::visit([](auto& e) { return e->claimed(); }, queue.front())) {
      queue.pop_front();
    }
  }

  std::mutex mu;
  std::size_t readers = 0;
  bool writer = false;
  std::deque<Entry> queue;
  T value;
};

}  // namespace detail

template <class T = std::monostate>
class AsyncReadGuard {
 public:
  AsyncReadGuard(AsyncReadGuard&&) noexcept = default;
  AsyncReadGuard& operator=(AsyncReadGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~AsyncReadGuard() { unlock(); }

  const T& operator*() const noexcept { return st_->value; }
  const T* operator->() const noexcept { return &st_->value; }

  void unlock() {
    if (!st_) return;
    auto st = std::move(st_);
    typename detail::RwState<T>::Grants g;
    {
      std::lock_guard lock(st->mu);
      --st->readers;
      g = st->grant_locked();
    }
    st->complete(std::move(g));
  }

 private:
  friend class AsyncRwLock<T>;
  friend class detail::RwState<T>;
  explicit AsyncReadGuard(std::shared_ptr<detail::RwState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::RwState<T>> st_;
};

template <class T = std::monostate>
class AsyncWriteGuard {
 public:
  AsyncWriteGuard(AsyncWriteGuard&&) noexcept = default;
  AsyncWriteGuard& operator=(AsyncWriteGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~AsyncWriteGuard() { unlock(); }

  T& operator*() const noexcept { return st_->value; }
  T* operator->() const noexcept { return &st_->value; }

  void unlock() {
    if (!st_) return;
    auto st = std::move(st_);
    typename detail::RwState<T>::Grants g;
    {
      std::lock_guard lock(st->mu);
      st->writer = false;
      g = st->grant_locked();
    }
    st->complete(std::move(g));
  }

 private:
  friend class AsyncRwLock<T>;
  friend class detail::RwState<T>;
  explicit AsyncWriteGuard(std::shared_ptr<detail::RwState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::RwState<T>> st_;
};

template <class T>
void detail::RwState<T>::complete(Grants g) {
  for (auto& r : g.readers) r->complete(AsyncReadGuard<T>(this->shared_from_this()));
  if (g.writer) g.writer->complete(AsyncWriteGuard<T>(this->shared_from_this()));
}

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
    return asio::async_initiate<Token, void(ReadResult)>(
        [st = st_](auto handler) {
          auto w = detail::make_waiter<ReadResult>(std::move(handler), detail::NoPayload{}, st);
          if (!w) return;
          bool now = false;
          {
            std::lock_guard lock(st->mu);
            st->prune_locked();
            if (!st->writer && st->queue.empty()) {
              if (w->claim()) {
                ++st->readers;
                now = true;
              }
            } else {
              st->queue.emplace_back(w);
            }
          }
          if (now) w->complete(ReadGuard(st));
        },
        token);
  }

  template <class Token = asio::use_awaitable_t<>>
  auto async_write(Token&& token = {}) {
    return asio::async_initiate<Token, void(WriteResult)>(
        [st = st_](auto handler) {
          auto w = detail::make_waiter<WriteResult>(std::move(handler), detail::NoPayload{}, st);
          if (!w) return;
          bool now = false;
          {
            std::lock_guard lock(st->mu);
            st->prune_locked();
            if (!st->writer && st->readers == 0 && st->queue.empty()) {
              if (w->claim()) {
                st->writer = true;
                now = true;
              }
            } else {
              st->queue.emplace_back(w);
            }
          }
          if (now) w->complete(WriteGuard(st));
        },
        token);
  }

  // In a coroutine: the guard, without suspending when the lock is free. Only
  // a cancellation of the coroutine ends the wait without the guard; it then
  // throws operation_aborted like any cancelled awaitable.
  asio::awaitable<ReadGuard> read() {
    if (auto g = try_read()) co_return std::move(*g);
    auto r = co_await async_read();
    if (!r) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(*r);
  }

  asio::awaitable<WriteGuard> write() {
    if (auto g = try_write()) co_return std::move(*g);
    auto r = co_await async_write();
    if (!r) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(*r);
  }

  // Number of waiters queued (diagnostics and tests).
  std::size_t queued() const {
    std::lock_guard lock(st_->mu);
    std::size_t n = 0;
    for (auto& e : st_->queue) n += std::visit([](auto& w) { return w->claimed() ? 0 : 1; }, e);
    return n;
  }

  std::optional<ReadGuard> try_read() {
    std::lock_guard lock(st_->mu);
    st_->prune_locked();
    if (st_->writer || !st_->queue.empty()) return std::nullopt;
    ++st_->readers;
    return ReadGuard(st_);
  }

  std::optional<WriteGuard> try_write() {
    std::lock_guard lock(st_->mu);
    st_->prune_locked();
    if (st_->writer || st_->readers > 0 || !st_->queue.empty()) return std::nullopt;
    st_->writer = true;
    return WriteGuard(st_);
  }

 private:
  std::shared_ptr<detail::RwState<T>> st_;
};

}  // namespace vlim
