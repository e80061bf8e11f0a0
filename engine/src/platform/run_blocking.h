#pragma once
// The blocking-work pool and the bridge to it: `co_await run_blocking(pool,
// fn)` runs fn on a pool thread and resumes the caller on its own executor
// with fn's value (or its exception). The caller's cancellation does not
// interrupt fn: the value is still delivered, so nothing fn did is lost.

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/platform/async_wait.h"
#include "engine/src/platform/thread_role.h"

namespace vlim {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  asio::thread_pool::executor_type executor() noexcept { return pool_.get_executor(); }

 private:
  asio::thread_pool pool_;
};

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(BlockingPool& pool, F fn) {
  // co_spawn needs a default-constructible result: hence the optional.
  auto r = co_await asio::co_spawn(
      pool.executor(),
      [](F fn) -> asio::awaitable<std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>> {
        ScopedThreadRole role(ThreadRole::BlockingPool);
        if constexpr (std::is_void_v<R>) {
          fn();
          co_return true;
        } else {
          co_return fn();
        }
      }(std::move(fn)),
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*r);
}

}  // namespace vlim
