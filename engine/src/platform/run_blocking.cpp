#include "engine/src/platform/run_blocking.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/platform/thread_role.h"

namespace vlim::detail {

asio::awaitable<void> run_on_pool(BlockingPool& pool, UniqueFunction<void()> job) {
  co_await asio::co_spawn(
      pool.executor(),
      [](UniqueFunction<void()> job) -> asio::awaitable<void> {
        ScopedThreadRole role(ThreadRole::BlockingPool);
        job();
        co_return;
      }(std::move(job)),
      asio::use_awaitable);
}

}  // namespace vlim::detail
