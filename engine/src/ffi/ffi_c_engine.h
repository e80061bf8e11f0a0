#pragma once
// The engine handle a host holds (VlimEngine of vlim.h): the engine, the
// cells of the host's C listeners, and the count of this engine's results
// re-posted to CB_POOL that have not run yet, which its teardown waits for so
// that no callback of a destroyed engine arrives later.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/platform/unique_function.h"
#include "vlim.h"

namespace vlim::ffi {

// One host listener with its context. The setter replaces it under the write
// lock; a call holds the read lock, so a replaced listener is never called
// once its setter has returned.
template <class Fn>
class ListenerCell {
 public:
  // A null listener clears the cell.
  void set(void* context, Fn listener) {
    std::unique_lock lock(mutex_);
    listener_ = listener;
    context_ = listener != nullptr ? context : nullptr;
  }
  // Calls `call(context, listener)` when a listener is set.
  template <class Call>
  void with(Call&& call) const {
    std::shared_lock lock(mutex_);
    if (listener_ != nullptr) call(context_, listener_);
  }

 private:
  mutable std::shared_mutex mutex_;
  Fn listener_ = nullptr;
  void* context_ = nullptr;
};

// The cells of the C listeners, one per listener kind; each listener setter
// of the interface adds its cell here.
struct CListeners {};

// Results of one engine re-posted to CB_POOL and not run yet. Shared with
// the jobs themselves, which may end after the handle is gone.
class RepostCount {
 public:
  void add() noexcept { pending_.fetch_add(1, std::memory_order_acq_rel); }
  void done() noexcept;
  // Waits until every re-posted result has run; a re-posted callback of
  // this engine that waits does not wait for itself.
  void wait_idle() const noexcept;

 private:
  std::atomic<std::int64_t> pending_{0};
};

}  // namespace vlim::ffi

struct VlimEngine {
  explicit VlimEngine(vlim::EngineSync engine);

  // Queues `job` on CB_POOL, counted against this engine until it has run.
  void repost(vlim::UniqueFunction<void()> job);

  // Ends the engine (vlim::EngineSync::shutdown), then waits for its
  // re-posted results. Refused (NotSupportedYet) on the engine's own threads,
  // where the engine goes on.
  vlim::Result<void> shutdown();

  vlim::EngineSync sync;
  vlim::ffi::CListeners listeners;
  std::shared_ptr<vlim::ffi::RepostCount> reposts;
};

namespace vlim::ffi {

// Ends the engine and releases the handle; null is ignored. Refused (the
// handle then stays valid) on one of the engine's own threads.
Result<void> destroy_engine_handle(VlimEngine* handle);

}  // namespace vlim::ffi
