#pragma once
// The blocking-work pool and the bridge to it: `co_await run_blocking(pool,
// fn)` runs fn on a pool thread and resumes the caller on its own executor
// with fn's value (or its exception). The caller's cancellation does not
// reach the pool: fn runs to its end and its value is still delivered, so
// nothing fn did is lost. fn itself (with what it captured) is destroyed on
// the caller's side while the caller waits for it.

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/src/platform/unique_function.h"

namespace vlim {

namespace asio = boost::asio;

// Its threads start with it and end when it goes: the destructor waits for
// the jobs under way. A pool destroyed by one of its own jobs (the job let go
// of the last reference to the pool's owner) cannot wait for that job: it
// hands the wait to a short thread of its own, which ends with the pool's
// threads once the job has returned.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  asio::thread_pool::executor_type executor() noexcept { return pool_->get_executor(); }
  // How many threads run its jobs.
  [[nodiscard]] std::size_t threads() const noexcept { return threads_; }

 private:
  std::unique_ptr<asio::thread_pool> pool_;
  std::size_t threads_;
};

namespace detail {

// Runs `job` on a pool thread marked as such, then resumes the caller on its
// own executor; rethrows what `job` threw. Compiled once (run_blocking.cpp):
// a call site adds only the small callable that wraps its function.
asio::awaitable<void> run_on_pool(BlockingPool& pool, UniqueFunction<void()> job);

}  // namespace detail

// Runs `job` on a pool thread marked as such without waiting for it; the job
// and what it captured are destroyed there, so it must not hold the last
// reference to anything whose end waits for the pool. An exception that
// ends the job is dropped with it: a job reports its outcome itself.
void post_blocking(BlockingPool& pool, UniqueFunction<void()> job);

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(BlockingPool& pool, F fn) {
  if constexpr (std::is_void_v<R>) {
    UniqueFunction<void()> job(std::move(fn));
    co_await detail::run_on_pool(pool, std::move(job));
  } else {
    // Shared with the job, which may outlive this frame when the caller's
    // runtime goes away while the pool still runs it.
    auto out = std::make_shared<std::optional<R>>();
    UniqueFunction<void()> job([out, fn = std::move(fn)]() mutable { out->emplace(fn()); });
    co_await detail::run_on_pool(pool, std::move(job));
    co_return std::move(**out);
  }
}

}  // namespace vlim
