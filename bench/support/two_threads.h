#pragma once
// A runtime of two threads for benchmarks of asynchronous code, and a way to
// run one task on it to its end from the benchmark's thread.

#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vlim::bench {

class TwoThreads {
 public:
  TwoThreads() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TwoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  TwoThreads(const TwoThreads&) = delete;
  TwoThreads& operator=(const TwoThreads&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Runs `task` on the runtime and waits for its end.
  void run(boost::asio::awaitable<void> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::co_spawn(io_, std::move(task),
                          [done](const std::exception_ptr&) { done->set_value(); });
    finished.wait();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vlim::bench
