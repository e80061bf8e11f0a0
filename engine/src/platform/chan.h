#pragma once
// Chan<T>: a multi-producer, single-consumer channel, bounded or unbounded,
// with separate sender and receiver handles usable from any thread.
//
// - The receiver sees the end (Closed) only once the last sender is gone AND
//   every value sent before has been taken.
// - Sending fails with Closed once the receiver is gone, for new sends and for
//   sends already waiting; a failed send hands its value back, so a caller can
//   still complete whatever the value carried.
// - A bounded send waits for room (back-pressure) in arrival order; the wait
//   can be cancelled, which also hands the value back.
// - try_send never waits: Full when there is no room, for "keep the latest
//   value" uses that drop or replace what does not fit.
// Values still buffered when the receiver goes away are destroyed, outside
// the channel's lock.

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/platform/async_wait.h"

namespace vlim {

namespace detail {

template <class T>
class ChanState final : public CancelTarget {
 public:
  using RecvW = Waiter<RecvResult<T>>;
  using SendW = Waiter<SendResult<T>, std::optional<T>>;

  explicit ChanState(std::size_t cap) : cap(cap) {}

  bool has_room_locked() const { return cap == 0 || buf.size() < cap; }

  // Takes the next value: from the buffer, refilled from the first waiting
  // sender, which is then done. Empty when there is none.
  std::optional<T> take_locked(std::shared_ptr<SendW>& released) {
    std::optional<T> v;
    if (!buf.empty()) {
      v.emplace(std::move(buf.front()));
      buf.pop_front();
    }
    while (!send_waiters.empty()) {
      auto w = std::move(send_waiters.front());
      send_waiters.pop_front();
      if (!w->claim()) continue;
      if (v) {
        buf.push_back(std::move(*w->payload));
      } else {
        v.emplace(std::move(*w->payload));
      }
      released = std::move(w);
      break;
    }
    return v;
  }

  bool ended_locked() const {
    if (senders > 0 || !buf.empty()) return false;
    for (auto& w : send_waiters) {
      if (!w->claimed()) return false;
    }
    return true;
  }

  bool live_send_waiters_locked() const {
    for (auto& w : send_waiters) {
      if (!w->claimed()) return true;
    }
    return false;
  }

  // Places `v` without waiting when it can; gives it back otherwise.
  // `wake` is the receiver to complete with it, outside the lock.
  std::optional<T> place_locked(T&& v, std::shared_ptr<RecvW>& wake) {
    if (recv_waiter) {
      auto w = std::move(recv_waiter);
      if (w->claim()) {
        wake = std::move(w);
        return std::optional<T>(std::move(v));
      }
    }
    if (!has_room_locked() || live_send_waiters_locked()) return std::optional<T>(std::move(v));
    buf.push_back(std::move(v));
    return std::nullopt;
  }

  void cancel_waiter(WaiterBase* target) override {
    std::shared_ptr<RecvW> r;
    std::shared_ptr<SendW> s;
    {
      std::lock_guard lock(mu);
      if (recv_waiter.get() == target) {
        r = std::move(recv_waiter);
      } else {
        for (auto it = send_waiters.begin(); it != send_waiters.end(); ++it) {
          if (it->get() != target) continue;
          s = std::move(*it);
          send_waiters.erase(it);
          break;
        }
      }
    }
    if (r && r->claim()) r->complete(std::unexpected(WaitError::Cancelled));
    if (s && s->claim()) {
      s->complete(std::unexpected(SendError<T>{WaitError::Cancelled, std::move(*s->payload)}));
    }
  }

  std::mutex mu;
  const std::size_t cap;  // 0: unbounded
  std::deque<T> buf;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::shared_ptr<RecvW> recv_waiter;
  std::deque<std::shared_ptr<SendW>> send_waiters;
};

}  // namespace detail

template <class T>
class ChanSender {
 public:
  ChanSender() = default;
  ChanSender(const ChanSender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  ChanSender(ChanSender&&) noexcept = default;
  ChanSender& operator=(ChanSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~ChanSender() { release(); }

  // Sends without waiting: Full when a bounded channel has no room (or other
  // senders wait before this one), Closed when the receiver is gone.
  SendResult<T> try_send(T v) {
    if (!st_) return std::unexpected(SendError<T>{WaitError::Closed, std::move(v)});
    std::shared_ptr<typename detail::ChanState<T>::RecvW> wake;
    std::optional<T> back;
    {
      std::lock_guard lock(st_->mu);
      if (!st_->receiver_alive) {
        return std::unexpected(SendError<T>{WaitError::Closed, std::move(v)});
      }
      back = st_->place_locked(std::move(v), wake);
    }
    if (wake) {
      wake->complete(std::move(*back));
      return {};
    }
    if (back) return std::unexpected(SendError<T>{WaitError::Full, std::move(*back)});
    return {};
  }

  // Sends, waiting for room in a bounded channel.
  template <class Token = asio::use_awaitable_t<>>
  auto async_send(T v, Token&& token = {}) {
    return asio::async_initiate<Token, void(SendResult<T>)>(
        [st = st_](auto handler, T v) {
          if (!st) {
            // No channel: fails at once, through a waiter like any other.
            auto w =
                detail::make_waiter<SendResult<T>>(std::move(handler), std::optional<T>(), nullptr);
            if (w && w->claim()) {
              w->complete(std::unexpected(SendError<T>{WaitError::Closed, std::move(v)}));
            }
            return;
          }
          auto w = detail::make_waiter<SendResult<T>>(std::move(handler),
                                                      std::optional<T>(std::move(v)), st);
          if (!w) return;
          std::shared_ptr<typename detail::ChanState<T>::RecvW> wake;
          std::optional<T> placed_to_wake;
          std::optional<SendResult<T>> now;
          {
            std::lock_guard lock(st->mu);
            if (!st->receiver_alive) {
              if (w->claim()) {
                now.emplace(
                    std::unexpected(SendError<T>{WaitError::Closed, std::move(*w->payload)}));
              }
            } else {
              auto back = st->place_locked(std::move(*w->payload), wake);
              if (wake) {
                placed_to_wake = std::move(back);
                if (w->claim()) now.emplace();
              } else if (back) {
                w->payload = std::move(back);
                st->send_waiters.push_back(w);
              } else if (w->claim()) {
                now.emplace();
              }
            }
          }
          if (wake) wake->complete(std::move(*placed_to_wake));
          if (now) w->complete(std::move(*now));
        },
        token, std::move(v));
  }

  // In a coroutine: sends at once when there is room, else waits.
  asio::awaitable<SendResult<T>> send(T v) {
    auto r = try_send(std::move(v));
    if (r || r.error().error != WaitError::Full) co_return r;
    co_return co_await async_send(std::move(r.error().value));
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend struct Chan;
  template <class U>
  friend class ChanReceiver;
  explicit ChanSender(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    std::shared_ptr<typename detail::ChanState<T>::RecvW> wake;
    {
      std::lock_guard lock(st->mu);
      --st->senders;
      if (st->recv_waiter && st->ended_locked()) wake = std::move(st->recv_waiter);
    }
    if (wake && wake->claim()) wake->complete(std::unexpected(WaitError::Closed));
  }

  std::shared_ptr<detail::ChanState<T>> st_;
};

template <class T>
class ChanReceiver {
 public:
  ChanReceiver() = default;
  ChanReceiver(ChanReceiver&&) noexcept = default;
  ChanReceiver& operator=(ChanReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~ChanReceiver() { release(); }

  // The next value, or Closed once every sender is gone and nothing is left,
  // or Cancelled. One receive at a time.
  template <class Token = asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return asio::async_initiate<Token, void(RecvResult<T>)>(
        [st = st_](auto handler) {
          auto w = detail::make_waiter<RecvResult<T>>(std::move(handler), detail::NoPayload{}, st);
          if (!w) return;
          std::shared_ptr<typename detail::ChanState<T>::SendW> released;
          std::optional<RecvResult<T>> now;
          {
            std::lock_guard lock(st->mu);
            assert((!st->recv_waiter || st->recv_waiter->claimed()) && "one receive at a time");
            if (auto v = st->take_locked(released)) {
              if (w->claim()) {
                now.emplace(std::move(*v));
              } else {
                st->buf.push_front(std::move(*v));
              }
            } else if (st->ended_locked()) {
              if (w->claim()) now.emplace(std::unexpected(WaitError::Closed));
            } else {
              st->recv_waiter = w;
            }
          }
          if (released) released->complete({});
          if (now) w->complete(std::move(*now));
        },
        token);
  }

  // Takes a value without waiting: Empty when there is none yet, Closed at
  // the end.
  RecvResult<T> try_receive() {
    if (!st_) return std::unexpected(WaitError::Closed);
    std::shared_ptr<typename detail::ChanState<T>::SendW> released;
    RecvResult<T> r = std::unexpected(WaitError::Empty);
    {
      std::lock_guard lock(st_->mu);
      if (auto v = st_->take_locked(released)) {
        r = std::move(*v);
      } else if (st_->ended_locked()) {
        r = std::unexpected(WaitError::Closed);
      }
    }
    if (released) released->complete({});
    return r;
  }

  // True when `sender` sends to this receiver: a task that owns a receiver
  // can tell its own sender from a newer one stored in the same place.
  bool is_fed_by(const ChanSender<T>& sender) const noexcept {
    return st_ && st_ == sender.st_;
  }

  // In a coroutine: a waiting value at once, else waits.
  asio::awaitable<RecvResult<T>> receive() {
    auto r = try_receive();
    if (r || r.error() != WaitError::Empty) co_return r;
    co_return co_await async_receive();
  }

 private:
  template <class U>
  friend struct Chan;
  explicit ChanReceiver(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    std::deque<T> dropped;
    std::deque<std::shared_ptr<typename detail::ChanState<T>::SendW>> refused;
    {
      std::lock_guard lock(st->mu);
      st->receiver_alive = false;
      dropped.swap(st->buf);
      refused.swap(st->send_waiters);
    }
    for (auto& w : refused) {
      if (w->claim()) {
        w->complete(std::unexpected(SendError<T>{WaitError::Closed, std::move(*w->payload)}));
      }
    }
  }

  std::shared_ptr<detail::ChanState<T>> st_;
};

template <class T>
struct Chan {
  using Sender = ChanSender<T>;
  using Receiver = ChanReceiver<T>;

  // A channel holding at most `capacity` values (at least 1).
  static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
    return make(capacity == 0 ? 1 : capacity);
  }
  static std::pair<Sender, Receiver> unbounded() { return make(0); }

 private:
  static std::pair<Sender, Receiver> make(std::size_t cap) {
    auto st = std::make_shared<detail::ChanState<T>>(cap);
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace vlim
