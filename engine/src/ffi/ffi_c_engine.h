#pragma once
// The engine handle a host holds (VlimEngine of vlim.h): the engine, the
// cells of the host's C listeners, and the count of this engine's results
// re-posted to CB_POOL that have not run yet, which its teardown waits for so
// that no callback of a destroyed engine arrives later.

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_event_listeners.h"
#include "engine/src/ffi/ffi_c_listener_cell.h"
#include "engine/src/platform/unique_function.h"
#include "vlim.h"

namespace vlim::ffi {

// The slots of the host's C listeners of one engine, each shared with the
// engine's forwarding wrapper of its kind.
struct CListeners {
  std::shared_ptr<ListenerSlot<VlimConnectionStatusListener>> connection_status =
      std::make_shared<ListenerSlot<VlimConnectionStatusListener>>();
  std::shared_ptr<ListenerSlot<VlimDatabaseStatusListener>> database_status =
      std::make_shared<ListenerSlot<VlimDatabaseStatusListener>>();
  std::shared_ptr<ListenerSlot<VlimCmpSendListener>> cmp_send =
      std::make_shared<ListenerSlot<VlimCmpSendListener>>();
  std::shared_ptr<ListenerSlot<VlimLogListener>> log =
      std::make_shared<ListenerSlot<VlimLogListener>>();
  CEventListeners events;

  // No listener of the engine is called from now on; waits for the calls in
  // progress (but those on this thread).
  void close_all() {
    connection_status->close();
    database_status->close();
    cmp_send->close();
    log->close();
    events.close_all();
  }
};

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

  // Ends the engine (vlim::EngineSync::shutdown, dropping the jobs not
  // started), then waits for its re-posted results. Refused
  // (NotSupportedYet) on the engine's own threads, where the engine goes on.
  vlim::Result<void> shutdown();

  vlim::EngineSync sync;
  vlim::ffi::CListeners listeners;
  std::shared_ptr<vlim::ffi::RepostCount> reposts;
};

namespace vlim::ffi {

// True on a thread of an engine (a runtime or blocking-pool worker, the job
// thread, an engine's callback pool, this engine's log dispatch thread),
// which cannot wait for the engine's end.
[[nodiscard]] bool on_engine_thread(const VlimEngine& handle) noexcept;

// Ends the engine and releases the handle; null is ignored. The jobs queued
// behind the running one do not run: their callbacks complete at once with
// EngineDropped. Then the host's listeners are closed: none is called once
// this has returned. On a host thread (or CB_POOL) it returns once
// the engine has ended; on one of the engine's own threads, which the
// teardown must wait for, a thread of its own ends the engine and releases
// the handle after this has returned.
void destroy_engine_handle(VlimEngine* handle);

}  // namespace vlim::ffi
