#include "engine/src/platform/run_blocking.h"

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/platform/thread_role.h"

namespace vlim {

namespace {

// Pools destroyed by one of their own jobs, once their threads have ended.
// The objects stay until the process ends: a thread that handed such a pool
// its last job may still be returning from waking it (Asio signals after it
// unlocks), and nothing tells when it is out. Rare: an engine let go of on
// its own pool.
void keep_until_exit(std::unique_ptr<asio::thread_pool> pool) {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<asio::thread_pool>> kept;
  std::lock_guard lock(mutex);
  kept.push_back(std::move(pool));
}

}  // namespace

BlockingPool::BlockingPool(std::size_t threads)
    : pool_(std::make_unique<asio::thread_pool>(threads)) {}

BlockingPool::~BlockingPool() {
  if (!pool_->get_executor().running_in_this_thread()) {
    pool_->join();
    return;
  }
  // Joining here would wait for the job this very thread runs.
  try {
    std::thread([pool = std::move(pool_)]() mutable {
      pool->join();
      keep_until_exit(std::move(pool));
    }).detach();
  } catch (...) {
    // No thread to wait with: the pool's threads are left to the process
    // rather than ended under a running job.
    (void)pool_.release();
  }
}

namespace detail {

asio::awaitable<void> run_on_pool(BlockingPool& pool, UniqueFunction<void()> job) {
  // The pool's side lets go of the job before it reports, so the job's
  // captures (an engine context among them) go here, on the caller's
  // thread: the last reference to an engine dropped on a pool thread would
  // have that thread wait for its own pool.
  auto shared = std::make_shared<UniqueFunction<void()>>(std::move(job));
  // No cancellation reaches the pool's coroutine: it cannot stop the job,
  // and a cancelled co_spawn entry point throws outside any handler there,
  // which ends the process.
  co_await asio::co_spawn(
      pool.executor(),
      [](std::shared_ptr<UniqueFunction<void()>> job) -> asio::awaitable<void> {
        ScopedThreadRole role(ThreadRole::BlockingPool);
        (*job)();
        job.reset();
        co_return;
      }(shared),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace detail
}  // namespace vlim
