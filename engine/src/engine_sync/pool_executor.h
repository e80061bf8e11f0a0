#pragma once
// The callback pool as an Asio executor, for code below the engine handle
// that takes an executor to run a result callback on: what it executes is
// queued on the pool, never run in the caller's task (once the pool has
// ended it runs on the calling thread, as CallbackPool::post does).

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include "engine/src/engine_sync/callback_pool.h"

namespace vlim {

class PoolExecutor {
 public:
  explicit PoolExecutor(std::shared_ptr<CallbackPool> pool) noexcept : pool_(std::move(pool)) {}

  template <class F>
  void execute(F&& f) const {
    pool_->post(UniqueFunction<void()>(std::forward<F>(f)));
  }

  // Asio asks every executor for an execution context; the pool keeps no
  // services, so one shared context stands for every pool.
  [[nodiscard]] boost::asio::execution_context& query(
      boost::asio::execution::context_t) const noexcept {
    return shared_context();
  }
  static constexpr boost::asio::execution::blocking_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  [[nodiscard]] PoolExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return *this;
  }

  friend bool operator==(const PoolExecutor& a, const PoolExecutor& b) noexcept {
    return a.pool_ == b.pool_;
  }
  friend bool operator!=(const PoolExecutor& a, const PoolExecutor& b) noexcept {
    return a.pool_ != b.pool_;
  }

 private:
  static boost::asio::execution_context& shared_context() noexcept {
    // Never destroyed: an executor may be queried during static teardown.
    static auto* const context = new boost::asio::execution_context;
    return *context;
  }

  std::shared_ptr<CallbackPool> pool_;
};

}  // namespace vlim
