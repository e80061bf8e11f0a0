#pragma once
// Runs coroutines on a real io_context driven by several threads, and waits
// for conditions that other threads make true.
//
// Every coroutine is started through detach(), one co_spawn for every result
// type and test file: a co_spawn per call site (each with its own future or
// function object) would cost more to compile than the tests themselves.

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/src/platform/thread_role.h"

namespace vlim::testing {

namespace asio = boost::asio;

// Starts `aw` on `ex` without waiting for it.
inline void detach(const asio::any_io_executor& ex, asio::awaitable<void> aw) {
  asio::co_spawn(ex, std::move(aw), asio::detached);
}

namespace detail {

template <class T>
asio::awaitable<void> settle(asio::awaitable<T> aw, std::shared_ptr<std::promise<T>> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(aw);
      done->set_value();
    } else {
      done->set_value(co_await std::move(aw));
    }
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

template <class F>
auto keep_while_running(F f) -> decltype(f()) {
  co_return co_await f();
}

}  // namespace detail

// Starts `aw` on `ex`; the future holds its result or what it threw (a broken
// promise when the context goes away first).
template <class T>
std::future<T> start(const asio::any_io_executor& ex, asio::awaitable<T> aw) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  detach(ex, detail::settle(std::move(aw), std::move(done)));
  return result;
}

// Starts the coroutine `f()`, keeping the callable (with its captures) alive
// until it ends.
template <class F, class = std::enable_if_t<std::is_invocable_v<F&>>>
auto start(const asio::any_io_executor& ex, F f) {
  return start(ex, detail::keep_while_running(std::move(f)));
}

// An io_context with `threads` threads (marked as runtime workers) running it
// until it is stopped or destroyed with the object.
class Runtime {
 public:
  explicit Runtime(int threads = 4) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        ScopedThreadRole role(ThreadRole::RuntimeWorker);
        io_.run();
      });
    }
  }
  ~Runtime() { stop(); }

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts `aw` (or the coroutine of a callable) on the runtime.
  template <class A>
  auto start(A&& aw) {
    return testing::start(executor(), std::forward<A>(aw));
  }

  // Runs `aw` on the runtime and waits on the calling thread for its result.
  template <class T>
  T run(asio::awaitable<T> aw) {
    return start(std::move(aw)).get();
  }

  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Spins (yielding) until `cond` holds; a test that never gets there hangs and
// is ended by the test time-out.
inline void wait_until(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::yield();
}

}  // namespace vlim::testing
