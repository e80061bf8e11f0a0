#pragma once
// Runs coroutines on a real io_context driven by several threads, and waits
// for conditions that other threads make true. Every wait has a deadline
// (kDeadline): a test whose condition never comes true fails there, naming
// the line that waited, instead of spinning until the test time-out.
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
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/src/platform/thread_role.h"

namespace vlim::testing {

namespace asio = boost::asio;

// Long enough for a loaded machine under the sanitizers, short enough that a
// few failing waits cannot run a whole suite past its limit.
inline constexpr std::chrono::seconds kDeadline{60};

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

  // Runs `aw` on the runtime and waits on the calling thread for its result;
  // a task still running after kDeadline fails the test where it was run.
  template <class T>
  T run(asio::awaitable<T> aw, std::source_location where = std::source_location::current()) {
    auto done = start(std::move(aw));
    if (done.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << "the task run here did not finish within " << kDeadline.count() << " s";
      throw std::runtime_error("a task on the runtime did not finish");
    }
    return done.get();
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

// Waits until `cond` holds: true. Past `within` the test fails at the
// caller's line (with `what`, when given) and the wait gives up: false.
// Polls briskly at first, then every millisecond, so a long wait does not
// keep a core busy.
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds within = kDeadline, std::string_view what = {},
                       std::source_location where = std::source_location::current()) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (int polls = 0; !cond(); ++polls) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << "waited " << within.count() << " ms for "
          << (what.empty() ? std::string("the condition of this line") : std::string(what))
          << " in vain";
      return false;
    }
    if (polls < 1000) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

}  // namespace vlim::testing
