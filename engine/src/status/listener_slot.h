#pragma once
// One host listener, and permits to call it.
//
// Reporting code takes a permit, calls the listener if one is stored and
// gives the permit back; several tasks may call the same listener at once.
// A permit holds no lock: it keeps the listener that was stored when it was
// taken and counts as a call in progress. Replacing the listener swaps it
// under a short lock, then waits until every permit of the old one has been
// given back before it releases the old listener, so that once a
// replacement has returned the old listener is never called again, while
// host code never runs under an engine lock (a listener that blocks holds up
// its own setter, never other reporters).
//
// The engine has dozens of slots of different signatures: the permits and
// the replacement are compiled once (ListenerSlotCore, with the listener
// behind a type-erased pointer), and a signature adds only its typed permit.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "engine/src/platform/one_shot.h"

namespace vlim {

namespace asio = boost::asio;

namespace detail {

class ListenerSlotCore {
 public:
  // The stored listener (an std::optional<Listener> of the slot's own
  // signature), or null for none.
  using Box = std::shared_ptr<const void>;

  // One call in progress of the listener stored when it was taken.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        calls_ = std::move(other.calls_);
        listener_ = std::move(other.listener_);
      }
      return *this;
    }
    ~Permit() { reset(); }

    [[nodiscard]] const Box& listener() const noexcept { return listener_; }
    // Gives the permit back early.
    void reset() noexcept {
      listener_.reset();
      calls_.reset();
    }

   private:
    friend class ListenerSlotCore;
    Permit(std::shared_ptr<void> calls, Box listener) noexcept
        : calls_(std::move(calls)), listener_(std::move(listener)) {}
    // Declared first, so released last: the setter, woken by its release,
    // holds the last reference to the listener and releases it itself.
    std::shared_ptr<void> calls_;
    Box listener_;
  };

  ListenerSlotCore();
  ListenerSlotCore(const ListenerSlotCore&) = delete;
  ListenerSlotCore& operator=(const ListenerSlotCore&) = delete;

  // Stores `listener`; completes once every permit of the previous listener
  // has been given back and the previous listener is released.
  asio::awaitable<void> set(Box listener);
  [[nodiscard]] Permit take() const;

  // Whether a listener is stored, without a permit: a reporter that would
  // only take one to find the slot empty can skip it.
  [[nodiscard]] bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

 private:
  // Shared by the permits of one stored listener; its release, with the
  // last of them, ends the setter's wait.
  struct Calls {
    OneShotSender<std::monostate> ended;
  };

  mutable std::mutex mutex_;
  Box listener_;
  std::shared_ptr<Calls> calls_;
  OneShotReceiver<std::monostate> calls_ended_;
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

  // A permit (see above) that reads as the listener it keeps.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&&) noexcept = default;

    const std::optional<Listener>& operator*() const noexcept {
      static const std::optional<Listener> kNone;
      const auto& box = permit_.listener();
      return box ? *static_cast<const std::optional<Listener>*>(box.get()) : kNone;
    }
    const std::optional<Listener>* operator->() const noexcept { return &**this; }

    // Gives the permit back; the guard then reads as none.
    void unlock() noexcept { permit_.reset(); }

   private:
    friend class ListenerSlot;
    explicit ReadGuard(detail::ListenerSlotCore::Permit permit) noexcept
        : permit_(std::move(permit)) {}
    detail::ListenerSlotCore::Permit permit_;
  };

  // Stores `listener` (none empties the slot); completes once the calls of
  // the previous listener have ended and it is released.
  asio::awaitable<void> set(std::optional<Listener> listener) {
    detail::ListenerSlotCore::Box box;
    if (listener) box = std::make_shared<const std::optional<Listener>>(std::move(listener));
    return core_.set(std::move(box));
  }

  // A permit, at once; the caller tests for a listener and calls it while
  // keeping the permit.
  [[nodiscard]] ReadGuard permit() const { return ReadGuard(core_.take()); }
  // The same, for reporting code that awaits it.
  asio::awaitable<ReadGuard> read() const { co_return permit(); }

  // Whether a listener is stored (see ListenerSlotCore::is_set).
  [[nodiscard]] bool is_set() const noexcept { return core_.is_set(); }

  // Calls the listener, if any, under a permit; true when one was called.
  bool call(Args... args) const {
    auto guard = permit();
    if (!*guard) return false;
    (**guard)(std::forward<Args>(args)...);
    return true;
  }

  // The same for coroutines. The arguments are taken by value: the
  // coroutine may run after the caller's temporaries are gone (a task
  // spawned on its own).
  asio::awaitable<bool> notify(std::decay_t<Args>... args) const {
    co_return call(std::move(args)...);
  }

 private:
  detail::ListenerSlotCore core_;
};

}  // namespace vlim
