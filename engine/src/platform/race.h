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

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "engine/src/platform/async_wait.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

// Ends the calling coroutine as a cancelled one: what a wait that lost to a
// stop throws, so the caller sees the same error as from a cancelled Asio
// operation.
[[noreturn]] void throw_cancelled();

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

// Where an awaitable side runs, and the cancellation slot it listens on.
struct SpawnPlace {
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
};

// An awaitable side runs on a strand of its own, and a cancellation emitted
// into `outer` is posted to that strand rather than delivered at once. The race
// emits from whichever thread completed the other side, while a coroutine's
// cancellation state may only be touched where the coroutine runs: on a
// runtime of several threads a direct emission would race with the coroutine.
// The posted emission keeps the side's own signal alive, so one that lands
// after the side ended (and the race was freed) touches live memory.
SpawnPlace spawn_place(asio::cancellation_slot outer, const asio::any_io_executor& ex);

// What a spawned awaitable of T completes with.
template <class T>
struct SpawnSignatureOf {
  using type = void(std::exception_ptr, T);
};
template <>
struct SpawnSignatureOf<void> {
  using type = void(std::exception_ptr);
};
template <class T>
using SpawnSignature = typename SpawnSignatureOf<T>::type;

// Awaitables become operations spawned as above; operations pass through.
template <class Op>
decltype(auto) as_op(Op&& op, const asio::any_io_executor&) {
  return std::forward<Op>(op);
}
template <class T>
auto as_op(asio::awaitable<T> aw, const asio::any_io_executor& ex) {
  return asio::async_initiate<const asio::deferred_t&, SpawnSignature<T>>(
      [](auto handler, asio::awaitable<T> aw, const asio::any_io_executor& ex) {
        auto place = spawn_place(asio::get_associated_cancellation_slot(handler), ex);
        // The side's own slot replaces the handler's; its executor stays. The
        // handler is erased, so the spawn is compiled once per value type
        // rather than once per race.
        asio::any_io_executor where = asio::get_associated_executor(handler, ex);
        UniqueFunction<SpawnSignature<T>> report(std::move(handler));
        asio::co_spawn(place.executor, std::move(aw),
                       asio::bind_cancellation_slot(
                           place.slot, asio::bind_executor(std::move(where), std::move(report))));
      },
      asio::deferred, std::move(aw), ex);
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

// The value-independent part of one race, compiled once (race.cpp).
// Cancellation is emitted under `mu_`, and a side's completion takes `mu_`
// too, so the race cannot finish (and its operations' objects cannot be
// destroyed) while an emission is running. Boost 1.81's parallel_group lacks
// that guarantee: it emits after launching its operations, by which time a
// side completed on another thread may have ended the whole group.
//
// The state is owned only by the two sides: it holds the race's completion
// handler (and so the awaiting frame), so a reference from the frame would be
// a cycle that leaks when the runtime is destroyed while both sides still
// wait. The race's own wait is a waiter like any other, so such a shutdown
// frees the frame.
class RaceCore : public CancelTarget {
 public:
  asio::cancellation_slot side_slot(std::size_t i) noexcept { return sig_[i].slot(); }

  // Side `i` has stored its report.
  void side_done(std::size_t i);
  // Both sides have been started.
  void launched();
  // The caller was cancelled: both sides are.
  void cancel_waiter(WaiterBase* w) override;

 protected:
  // Both sides have reported: complete the race.
  virtual void finish() = 0;
  // The side that completed first.
  std::size_t first() const noexcept { return first_; }

 private:
  void emit_locked(std::size_t except);

  std::mutex mu_;
  std::size_t first_ = 2;
  bool launched_ = false;          // both sides started: both slots are set
  bool cancel_requested_ = false;  // a side finished (or the caller cancelled) first
  int pending_ = 3;                // two sides and the launch
  asio::cancellation_signal sig_[2];
};

// A side's completion handler: stores the side's report in `*report`, then
// tells the race.
template <class X>
struct SideHandler {
  std::shared_ptr<RaceCore> race;
  std::optional<X>* report;
  std::size_t index;

  template <class... Args>
  void operator()(Args&&... args) {
    report->emplace(pack(std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)));
    race->side_done(index);
  }
};

template <class RA, class RB>
class RaceState final : public RaceCore {
 public:
  using Done = Waiter<Raced<RA, RB>>;

  std::optional<RA> ra;
  std::optional<RB> rb;
  std::shared_ptr<Done> done;

 private:
  void finish() override {
    auto w = std::move(done);
    if (w && w->claim()) w->complete(Raced<RA, RB>{first(), std::move(*ra), std::move(*rb)});
  }
};

// The handler that makes an operation side `i` of race `st`.
template <class X>
auto side_handler(const std::shared_ptr<RaceCore>& st, std::optional<X>* report, std::size_t i,
                  const asio::any_io_executor& ex) {
  return asio::bind_cancellation_slot(st->side_slot(i),
                                      asio::bind_executor(ex, SideHandler<X>{st, report, i}));
}

// Awaits the race that `launch(state)` starts.
template <class RA, class RB, class Launch>
auto run_race(Launch launch) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Raced<RA, RB>)>(
      [](auto handler, Launch launch) {
        auto st = std::make_shared<RaceState<RA, RB>>();
        st->done = make_waiter<Raced<RA, RB>>(std::move(handler), NoPayload{}, st);
        if (!st->done) return;
        std::move(launch)(st);
        st->launched();
      },
      asio::use_awaitable, std::move(launch));
}

// A time-out's timer, compiled once: the side of a race that reports when the
// time runs out (or the race cancels it). Starts counting when made.
class RaceTimer {
 public:
  RaceTimer(const asio::any_io_executor& ex, std::chrono::steady_clock::duration timeout);
  ~RaceTimer();
  RaceTimer(const RaceTimer&) = delete;
  RaceTimer& operator=(const RaceTimer&) = delete;

  // Starts the wait as side `i` of `race`, reporting into `*report`.
  void start(const std::shared_ptr<RaceCore>& race,
             std::optional<boost::system::error_code>* report, std::size_t i);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail

// Runs both sides; see the top of this file.
template <class OpA, class OpB>
asio::awaitable<Raced<detail::Report<OpA>, detail::Report<OpB>>> race(OpA a, OpB b) {
  using RA = detail::Report<OpA>;
  using RB = detail::Report<OpB>;
  auto ex = co_await asio::this_coro::executor;
  // Named, not temporaries of the co_await expression: g++ 12 destroys some
  // such temporaries twice.
  auto launch = [ex, oa = detail::as_op(std::move(a), ex), ob = detail::as_op(std::move(b), ex)](
                    const std::shared_ptr<detail::RaceState<RA, RB>>& st) mutable {
    std::move(oa)(detail::side_handler(st, &st->ra, 0, ex));
    std::move(ob)(detail::side_handler(st, &st->rb, 1, ex));
  };
  co_return co_await detail::run_race<RA, RB>(std::move(launch));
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
  using RA = detail::Report<Op>;
  using RB = boost::system::error_code;
  auto ex = co_await asio::this_coro::executor;
  detail::RaceTimer timer(ex, timeout);
  auto launch = [ex, &timer, oa = detail::as_op(std::move(op), ex)](
                    const std::shared_ptr<detail::RaceState<RA, RB>>& st) mutable {
    std::move(oa)(detail::side_handler(st, &st->ra, 0, ex));
    timer.start(st, &st->rb, 1);
  };
  auto r = co_await detail::run_race<RA, RB>(std::move(launch));
  if (r.first == 1 && detail::is_cancellation(r.a)) co_return Of::timed_out(std::move(r.a));
  co_return Of::wrap(std::move(r.a));
}

}  // namespace vlim
