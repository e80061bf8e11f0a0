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
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "engine/src/platform/async_wait.h"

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

template <std::size_t Off, class Tuple, std::size_t... I>
auto slice(Tuple&& t, std::index_sequence<I...>) {
  return std::make_tuple(std::move(std::get<Off + I>(t))...);
}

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
};
template <class X>
struct TimeoutOf<std::expected<X, WaitError>> {
  using type = std::expected<X, WaitError>;
  static type wrap(type&& r) { return std::move(r); }
};
template <class T>
struct TimeoutOf<std::expected<T, std::exception_ptr>> {
  using type = std::expected<T, WaitError>;
  static type wrap(std::expected<T, std::exception_ptr>&& r) {
    if (!r) std::rethrow_exception(r.error());
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
};

// co_spawn wants a default-constructible result: hence the optional.
template <class OpA, class OpB, class RA, class RB>
asio::awaitable<std::optional<Raced<RA, RB>>> race_on_strand(OpA oa, OpB ob) {
  using namespace asio::experimental;
  using ArgsA = OpSigArgs<OpA>;
  using ArgsB = OpSigArgs<OpB>;
  auto all = co_await make_parallel_group(std::move(oa), std::move(ob))
                 .async_wait(wait_for_one(), asio::use_awaitable);
  std::size_t first = std::get<0>(all)[0];
  auto ra = slice<1>(all, std::make_index_sequence<ArgsA::kCount>{});
  auto rb = slice<1 + ArgsA::kCount>(all, std::make_index_sequence<ArgsB::kCount>{});
  co_return Raced<RA, RB>{first, pack(std::move(ra)), pack(std::move(rb))};
}

}  // namespace detail

// Runs both sides; see the top of this file.
template <class OpA, class OpB>
asio::awaitable<Raced<detail::Report<OpA>, detail::Report<OpB>>> race(OpA a, OpB b) {
  auto ex = co_await asio::this_coro::executor;
  auto oa = detail::as_op(std::move(a), ex);
  auto ob = detail::as_op(std::move(b), ex);
  // The group runs on a strand of its own. Boost 1.81's parallel_group emits
  // cancellation after launching its operations; with a side that completes
  // at once on another thread, the whole group could otherwise finish, and
  // its operations' objects be destroyed, before that emission.
  auto raced = co_await asio::co_spawn(
      asio::make_strand(ex),
      detail::race_on_strand<decltype(oa), decltype(ob), detail::Report<OpA>, detail::Report<OpB>>(
          std::move(oa), std::move(ob)),
      asio::use_awaitable);
  co_return std::move(*raced);
}

// The operation's report, or TimedOut when the time ran out first and the
// operation was cancelled by it. A report of std::expected<T, WaitError> is
// returned as it is (TimedOut joins its errors); an awaitable's exception is
// rethrown; any other report R comes as std::expected<R, WaitError>.
template <class Op, class Rep, class Period>
asio::awaitable<typename detail::TimeoutOf<detail::Report<Op>>::type> with_timeout(
    Op op, std::chrono::duration<Rep, Period> timeout) {
  using Of = detail::TimeoutOf<detail::Report<Op>>;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto r = co_await race(std::move(op), timer.async_wait(asio::deferred));
  if (r.first == 1 && detail::is_cancellation(r.a)) co_return std::unexpected(WaitError::TimedOut);
  co_return Of::wrap(std::move(r.a));
}

}  // namespace vlim
