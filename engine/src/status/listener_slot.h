#pragma once
// One host listener behind a fair asynchronous read-write lock.
//
// Reporting code takes the read guard, calls the listener if one is stored and
// drops the guard; several tasks may call the same listener at once. Replacing
// the listener takes the write guard, so it waits until every call in
// progress has returned, and later reporters queue behind it.
//
// The engine has dozens of slots of different signatures: the lock and the
// replacement are compiled once (ListenerSlotCore, with the listener behind a
// type-erased pointer), and a signature adds only its typed read guard.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/src/platform/async_rwlock.h"

namespace vlim {

namespace detail {

class ListenerSlotCore {
 public:
  // The stored listener (an std::optional<Listener> of the slot's own
  // signature), or null for none.
  using Box = std::shared_ptr<const void>;
  using Lock = AsyncRwLock<Box>;

  // The previous listener is released after the write guard, so its release
  // never holds up reporters.
  asio::awaitable<void> set(Box listener);
  asio::awaitable<Lock::ReadGuard> read();

  // Whether a listener is stored, without waiting: a reporter that would only
  // take the guard to find the slot empty can skip it. A replacement in
  // progress counts as done only once it holds the write guard.
  [[nodiscard]] bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

 private:
  Lock lock_;
  std::atomic<bool> set_{false};
};

}  // namespace detail

template <class Signature>
class ListenerSlot;

template <class... Args>
class ListenerSlot<void(Args...)> {
 public:
  // An owned callable; it must be safe to call from several threads at once.
  using Listener = std::function<void(Args...)>;

  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&&) noexcept = default;

    const std::optional<Listener>& operator*() const noexcept {
      static const std::optional<Listener> kNone;
      const auto& box = *guard_;
      return box ? *static_cast<const std::optional<Listener>*>(box.get()) : kNone;
    }
    const std::optional<Listener>* operator->() const noexcept { return &**this; }

    void unlock() { guard_.unlock(); }

   private:
    friend class ListenerSlot;
    explicit ReadGuard(detail::ListenerSlotCore::Lock::ReadGuard guard) noexcept
        : guard_(std::move(guard)) {}
    detail::ListenerSlotCore::Lock::ReadGuard guard_;
  };

  // Stores `listener` (none empties the slot).
  asio::awaitable<void> set(std::optional<Listener> listener) {
    detail::ListenerSlotCore::Box box;
    if (listener) box = std::make_shared<const std::optional<Listener>>(std::move(listener));
    return core_.set(std::move(box));
  }

  // The read guard; the caller tests for a listener and calls it while
  // holding the guard.
  asio::awaitable<ReadGuard> read() { co_return ReadGuard(co_await core_.read()); }

  // Whether a listener is stored (see ListenerSlotCore::is_set).
  [[nodiscard]] bool is_set() const noexcept { return core_.is_set(); }

  // Calls the listener, if any, under the read guard; true when one was called.
  // The arguments are taken by value: the coroutine may run after the
  // caller's temporaries are gone (a task spawned on its own).
  asio::awaitable<bool> notify(std::decay_t<Args>... args) {
    auto guard = co_await read();
    if (!*guard) co_return false;
    (**guard)(std::move(args)...);
    co_return true;
  }

 private:
  detail::ListenerSlotCore core_;
};

}  // namespace vlim
