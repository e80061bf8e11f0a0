#pragma once
// Runs coroutines on a real io_context driven by several threads, and waits
// for conditions that other threads make true.

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/src/platform/thread_role.h"

namespace vlim::testing {

namespace asio = boost::asio;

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

  // Runs `aw` on the runtime and waits on the calling thread for its result.
  template <class T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
  }
  void run(asio::awaitable<void> aw) { asio::co_spawn(io_, std::move(aw), asio::use_future).get(); }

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
