#include "engine/src/platform/run_blocking.h"

#include <cstddef>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/thread_name.h"
#include "engine/src/platform/thread_role.h"

namespace vlim {

namespace {

// Pools destroyed by one of their own jobs, once their threads have ended.
// The objects stay until the process ends: a thread that handed such a pool
// its last job may still be returning from waking it (Asio signals after it
// unlocks), and nothing tells when it is out. Rare: an engine let go of on
// its own pool.
// The list itself is never destroyed either, so the exit handlers neither
// join those pools nor pull the list from under a thread that adds one.
void keep_until_exit(std::unique_ptr<asio::thread_pool> pool) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::unique_ptr<asio::thread_pool>>;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(pool));
}

}  // namespace

BlockingPool::BlockingPool(std::size_t threads)
    : pool_(std::make_unique<asio::thread_pool>(threads)), threads_(threads) {
  // Each thread takes one naming job and waits there until every thread has
  // one: so every thread is named, also one that never runs a statement.
  auto named = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
  for (std::size_t i = 0; i < threads; ++i) {
    asio::post(pool_->get_executor(), [named] {
      common::set_thread_name("vlim-blocking");
      named->arrive_and_wait();
    });
  }
  named->wait();
}

BlockingPool::~BlockingPool() {
  if (!pool_->get_executor().running_in_this_thread()) {
    pool_->join();
    return;
  }
  // Joining here would wait for the job this very thread runs.
  try {
    std::thread([pool = std::move(pool_)]() mutable {
      common::set_thread_name("vlim-pool-end");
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
  // One hand-over each way: the job is posted to the pool as it is, and its
  // end posted back to the caller's executor (a spawned coroutine on the
  // pool would cost a further wake-up of a pool thread per job). No
  // cancellation reaches the pool: nothing here listens for it, the job runs
  // to its end and its outcome is delivered.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [](auto handler, asio::thread_pool::executor_type on_pool,
         std::shared_ptr<UniqueFunction<void()>> job) {
        auto back = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(on_pool, [handler = std::move(handler), back = std::move(back),
                             job = std::move(job)]() mutable {
          std::exception_ptr failed;
          {
            ScopedThreadRole role(ThreadRole::BlockingPool);
            try {
              (*job)();
            } catch (...) {
              failed = std::current_exception();
            }
          }
          job.reset();
          asio::post(back, [handler = std::move(handler), failed]() mutable {
            std::move(handler)(failed);
          });
        });
      },
      asio::use_awaitable, pool.executor(), shared);
}

}  // namespace detail

void post_blocking(BlockingPool& pool, UniqueFunction<void()> job) {
  asio::post(pool.executor(), [job = std::move(job)]() mutable {
    ScopedThreadRole role(ThreadRole::BlockingPool);
    try {
      job();
    } catch (...) {
      // The job's own report (if any) went with it.
    }
    job = nullptr;
  });
}

}  // namespace vlim
