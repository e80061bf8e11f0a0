#pragma once
// Racing two operations, and time-outs.
//
// Both sides always run to their end: the first to complete cancels the other
// through its cancellation slot, and the race waits for the loser to report.
// A loser that had already completed with a value (a channel receive that got
// its item just as the timer fired) reports that value rather than a
// cancellation, and the race hands it back instead of dropping it.
//
// Sides are deferred asynchronous operations (`rx.async_receive(asio::deferred)`,
// `timer.async_wait(asio::deferred)`) or awaitables, which are spawned on the
// caller's executor. An awaitable side reports std::expected<T,
// std::exception_ptr>: its value or what it threw.

#include <array>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "engine/src/platform/async_wait.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

namespace detail {

template <class Sig>
struct SigArgs;
template <class... A>
struct SigArgs<void(A...)> {
  using Tuple = std::tuple<std::decay_t<A>...>;
  static constexpr std::size_t kCount = sizeof...(A);
};

template <class Op>
using OpSigArgs = SigArgs<asio::completion_signature_of_t<std::decay_t<Op>>>;

// One side's completion arguments as one value.
template <class X>
X pack(std::tuple<X>&& t) {
  return std::move(std::get<0>(t));
}
inline std::expected<void, std::exception_ptr> pack(std::tuple<std::exception_ptr>&& t) {
  if (auto e = std::get<0>(t)) return std::unexpected(e);
  return {};
}
template <class T>
std::expected<T, std::exception_ptr> pack(std::tuple<std::exception_ptr, T>&& t) {
  if (auto e = std::get<0>(t)) return std::unexpected(e);
  return std::move(std::get<1>(t));
}
template <class... X>
std::tuple<X...> pack(std::tuple<X...>&& t) {
  return std::move(t);
}

template <class Op>
using Packed = decltype(pack(std::declval<typename OpSigArgs<Op>::Tuple&&>()));

// Awaitables become operations spawned on `ex`; operations pass through.
template <class Op>
decltype(auto) as_op(Op&& op, const asio::any_io_executor&) {
  return std::forward<Op>(op);
}
template <class T>
auto as_op(asio::awaitable<T> aw, const asio::any_io_executor& ex) {
  return asio::co_spawn(ex, std::move(aw), asio::deferred);
}

// Whether a side's report says it was cancelled rather than completed.
template <class X>
bool is_cancellation(const X&) {
  return false;
}
inline bool is_cancellation(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted;
}
template <class T>
bool is_cancellation(const std::expected<T, WaitError>& r) {
  return !r && r.error() == WaitError::Cancelled;
}
template <class T>
bool is_cancellation(const SendResult<T>& r) {
  return !r && r.error().error == WaitError::Cancelled;
}
template <class T>
bool is_cancellation(const std::expected<T, std::exception_ptr>& r) {
  if (r) {
    if constexpr (!std::is_void_v<T>) return is_cancellation(*r);
    return false;
  }
  try {
    std::rethrow_exception(r.error());
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

// Both sides' reports. `first` is 0 when side a completed first, else 1.
template <class A, class B>
struct Raced {
  std::size_t first;
  A a;
  B b;
};

namespace detail {

template <class Op>
using AsOp = decltype(as_op(std::declval<Op>(), std::declval<const asio::any_io_executor&>()));

template <class Op>
using Report = Packed<AsOp<Op>>;

template <class R>
struct TimeoutOf {
  using type = std::expected<R, WaitError>;
  static type wrap(R&& r) { return std::move(r); }
  static type timed_out(R&&) { return std::unexpected(WaitError::TimedOut); }
};
template <class X>
struct TimeoutOf<std::expected<X, WaitError>> {
  using type = std::expected<X, WaitError>;
  static type wrap(type&& r) { return std::move(r); }
  static type timed_out(type&&) { return std::unexpected(WaitError::TimedOut); }
};
// A send that ran out of time hands its value back.
template <class T>
struct TimeoutOf<SendResult<T>> {
  using type = SendResult<T>;
  static type wrap(type&& r) { return std::move(r); }
  static type timed_out(type&& r) {
    return std::unexpected(SendError<T>{WaitError::TimedOut, std::move(r.error().value)});
  }
};
template <class T>
struct TimeoutOf<std::expected<T, std::exception_ptr>> {
  using type = std::expected<T, WaitError>;
  static type timed_out(std::expected<T, std::exception_ptr>&&) {
    return std::unexpected(WaitError::TimedOut);
  }
  static type wrap(std::expected<T, std::exception_ptr>&& r) {
    if (!r) std::rethrow_exception(r.error());
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
};

// The shared state of one race. Cancellation is emitted under `mu`, and a
// side's completion takes `mu` too, so the race cannot finish (and its
// operations' objects cannot be destroyed) while an emission is running.
// Boost 1.81's parallel_group lacks that guarantee: it emits after launching
// its operations, by which time a side completed on another thread may have
// ended the whole group.
template <class RA, class RB>
struct RaceState {
  std::mutex mu;
  std::optional<RA> ra;
  std::optional<RB> rb;
  std::size_t first = 2;
  bool launched = false;          // both sides started: both slots are set
  bool cancel_requested = false;  // a side finished (or the caller cancelled) first
  int pending = 3;                // two sides and the launch
  asio::cancellation_signal sig[2];
  UniqueFunction<void(Raced<RA, RB>)> done;

  // Under mu.
  void emit_locked(std::size_t except) {
    for (std::size_t i = 0; i < 2; ++i) {
      if (i != except) sig[i].emit(asio::cancellation_type::all);
    }
  }

  // Drops one pending count (under mu); true when the race is over.
  bool release_locked() { return --pending == 0; }

  void finish() { done(Raced<RA, RB>{first, std::move(*ra), std::move(*rb)}); }
};

template <std::size_t I, class RA, class RB>
struct SideHandler {
  std::shared_ptr<RaceState<RA, RB>> st;

  template <class... Args>
  void operator()(Args&&... args) {
    auto packed = pack(std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...));
    bool over = false;
    {
      std::lock_guard lock(st->mu);
      if constexpr (I == 0) {
        st->ra.emplace(std::move(packed));
      } else {
        st->rb.emplace(std::move(packed));
      }
      if (st->first == 2) st->first = I;
      if (!st->cancel_requested) {
        st->cancel_requested = true;
        if (st->launched) st->emit_locked(I);
      }
      over = st->release_locked();
    }
    if (over) st->finish();
  }
};

template <class RA, class RB>
struct OuterCancel {
  std::weak_ptr<RaceState<RA, RB>> st;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto s = st.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (s->cancel_requested) return;
    s->cancel_requested = true;
    if (s->launched) s->emit_locked(2);
  }
};

}  // namespace detail

// Runs both sides; see the top of this file.
template <class OpA, class OpB>
asio::awaitable<Raced<detail::Report<OpA>, detail::Report<OpB>>> race(OpA a, OpB b) {
  using RA = detail::Report<OpA>;
  using RB = detail::Report<OpB>;
  using State = detail::RaceState<RA, RB>;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<State>();
  // Named, not temporaries of the co_await expression: g++ 12 destroys some
  // such temporaries twice.
  auto oa = detail::as_op(std::move(a), ex);
  auto ob = detail::as_op(std::move(b), ex);
  // The state holds the handler, and so this frame, until the race is over:
  // the frame must not hold the state back, or a race that never ends (its
  // runtime went away) would keep both alive. Launch takes it from the frame,
  // which is suspended and alive while launch runs; from then on only the
  // sides own it.
  auto launch = [&frame_st = st, ex](auto handler, auto oa, auto ob) {
    auto st = std::move(frame_st);
    auto hex = asio::get_associated_executor(handler, ex);
    auto slot = asio::get_associated_cancellation_slot(handler);
    st->done = [h = std::move(handler), hex](Raced<RA, RB> r) mutable {
      asio::post(hex,
                 [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    };
    if (slot.is_connected()) {
      slot.template emplace<detail::OuterCancel<RA, RB>>(std::weak_ptr<State>(st));
    }
    std::move(oa)(asio::bind_cancellation_slot(
        st->sig[0].slot(), asio::bind_executor(ex, detail::SideHandler<0, RA, RB>{st})));
    std::move(ob)(asio::bind_cancellation_slot(
        st->sig[1].slot(), asio::bind_executor(ex, detail::SideHandler<1, RA, RB>{st})));
    bool over = false;
    {
      std::lock_guard lock(st->mu);
      st->launched = true;
      // A side that finished during the launch, or a cancelled caller.
      if (st->cancel_requested) st->emit_locked(st->first);
      over = st->release_locked();
    }
    if (over) st->finish();
  };
  auto raced = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Raced<RA, RB>)>(
      std::move(launch), asio::use_awaitable, std::move(oa), std::move(ob));
  co_return raced;
}

// The operation's report, or TimedOut when the time ran out first and the
// operation was cancelled by it. A report of std::expected<T, WaitError> is
// returned as it is (TimedOut joins its errors), a send's report too (with its
// value back on TimedOut); an awaitable's exception is rethrown; any other
// report R comes as std::expected<R, WaitError>.
template <class Op, class Rep, class Period>
asio::awaitable<typename detail::TimeoutOf<detail::Report<Op>>::type> with_timeout(
    Op op, std::chrono::duration<Rep, Period> timeout) {
  using Of = detail::TimeoutOf<detail::Report<Op>>;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto r = co_await race(std::move(op), timer.async_wait(asio::deferred));
  if (r.first == 1 && detail::is_cancellation(r.a)) co_return Of::timed_out(std::move(r.a));
  co_return Of::wrap(std::move(r.a));
}

}  // namespace vlim
