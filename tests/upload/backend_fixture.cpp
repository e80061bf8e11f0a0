#include "tests/upload/backend_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "engine/src/platform/race.h"

namespace vlim::testing {

namespace {

// Everything goes through one co_spawn of awaitable<void> and one race: the
// instantiations are what costs compile time.

template <class T>
asio::awaitable<void> settle(asio::awaitable<T> step, std::shared_ptr<std::promise<T>> out) {
  try {
    out->set_value(co_await std::move(step));
  } catch (...) {
    out->set_exception(std::current_exception());
  }
}

// The step's result is dropped: only whether it ended or was cancelled counts.
template <class T>
asio::awaitable<bool> discard(asio::awaitable<T> step) {
  (void)co_await std::move(step);
  co_return true;
}

asio::awaitable<bool> cancellable(asio::awaitable<bool> step, OneShotReceiver<int> cancel) {
  auto raced = co_await race(std::move(step), cancel.async_receive(asio::deferred));
  co_return raced.first == 1 && !raced.a;
}

template <class T>
std::future<T> start(Runtime& rt, asio::awaitable<T> step) {
  auto out = std::make_shared<std::promise<T>>();
  auto done = out->get_future();
  // On a strand: a race emits its cancel on the executor its sides run on,
  // and cancellation slots are not safe across threads.
  asio::co_spawn(asio::make_strand(rt.io()), settle(std::move(step), std::move(out)),
                 asio::detached);
  return done;
}

}  // namespace

Result<void> run_step(Runtime& rt, asio::awaitable<Result<void>> step) {
  return start(rt, std::move(step)).get();
}
Result<HttpAnswer> run_step(Runtime& rt, asio::awaitable<Result<HttpAnswer>> step) {
  return start(rt, std::move(step)).get();
}
Result<std::string> run_step(Runtime& rt, asio::awaitable<Result<std::string>> step) {
  return start(rt, std::move(step)).get();
}

std::future<Result<HttpAnswer>> start_step(Runtime& rt, asio::awaitable<Result<HttpAnswer>> step) {
  return start(rt, std::move(step));
}

std::future<bool> start_cancellable(Runtime& rt, asio::awaitable<Result<void>> step,
                                    OneShotReceiver<int> cancel) {
  return start(rt, cancellable(discard(std::move(step)), std::move(cancel)));
}

std::future<bool> start_cancellable(Runtime& rt, asio::awaitable<Result<HttpAnswer>> step,
                                    OneShotReceiver<int> cancel) {
  return start(rt, cancellable(discard(std::move(step)), std::move(cancel)));
}

}  // namespace vlim::testing
