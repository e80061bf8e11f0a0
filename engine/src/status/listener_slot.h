#pragma once
// One host listener behind a fair asynchronous read-write lock.
//
// Reporting code takes the read guard, calls the listener if one is stored and
// drops the guard; several tasks may call the same listener at once. Replacing
// the listener takes the write guard, so it waits until every call in
// progress has returned, and later reporters queue behind it.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/src/platform/async_rwlock.h"

namespace vlim {

template <class Signature>
class ListenerSlot;

template <class... Args>
class ListenerSlot<void(Args...)> {
 public:
  // An owned callable; it must be safe to call from several threads at once.
  using Listener = std::function<void(Args...)>;
  using Lock = AsyncRwLock<std::optional<Listener>>;
  using ReadGuard = typename Lock::ReadGuard;

  // Stores `listener` (none empties the slot). The previous listener is
  // released after the write guard, so its release never holds up reporters.
  asio::awaitable<void> set(std::optional<Listener> listener) {
    std::optional<Listener> previous;
    {
      auto guard = co_await lock_.write();
      previous = std::exchange(*guard, std::move(listener));
    }
  }

  // The read guard; the caller tests for a listener and calls it while
  // holding the guard.
  asio::awaitable<ReadGuard> read() { co_return co_await lock_.read(); }

  // Calls the listener, if any, under the read guard; true when one was called.
  // The arguments are taken by value: the coroutine may run after the
  // caller's temporaries are gone (a task spawned on its own).
  asio::awaitable<bool> notify(std::decay_t<Args>... args) {
    auto guard = co_await lock_.read();
    if (!*guard) co_return false;
    (**guard)(std::move(args)...);
    co_return true;
  }

 private:
  Lock lock_;
};

}  // namespace vlim
