#include "engine/src/ffi/ffi_c_engine.h"

#include <memory>
#include <utility>

#include "common/dev_log.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/platform/before_exit.h"
#include "engine/src/platform/thread_role.h"
#include "logger/src/log/logger.h"

namespace vlim::ffi {

namespace {
// The count of the re-posted result this CB_POOL thread is running, if any.
thread_local const RepostCount* t_running_repost = nullptr;
}  // namespace

void RepostCount::done() noexcept {
  pending_.fetch_sub(1, std::memory_order_acq_rel);
  pending_.notify_all();
}

void RepostCount::wait_idle() const noexcept {
  const std::int64_t own = t_running_repost == this ? 1 : 0;
  for (;;) {
    const auto now = pending_.load(std::memory_order_acquire);
    if (now <= own) return;
    pending_.wait(now, std::memory_order_acquire);
  }
}

bool on_engine_thread(const VlimEngine& handle) noexcept {
  const ThreadRole role = current_thread_role();
  if (on_runtime_thread() || role == ThreadRole::BlockingPool) return true;
  // Every engine's callback pool runs under this role; the process's own
  // pool serves no engine.
  if (role == ThreadRole::CallbackPool && !cb_pool().running_in_this_thread()) return true;
  // An engine's progress thread: destroy there cannot wait for itself.
  if (role == ThreadRole::ProgressRelay) return true;
  const auto& context = handle.sync.context();
  return context && context->logger && context->logger->on_dispatch_thread();
}

void destroy_engine_handle(VlimEngine* handle) {
  if (handle == nullptr) return;
  // The queue goes first: a listener that waits in a blocking call for a
  // queued job gets EngineDropped and returns, instead of waiting for a job
  // thread that may be this one, in the wait for that listener below.
  handle->sync.drop_queued_jobs();
  // From here on no upload of a send starts and none calls the host: a
  // `saved` that called this returns into an engine that is ending.
  handle->sync.close_host_work();
  handle->listeners.close_all();
  if (!on_engine_thread(*handle)) {
    (void)handle->shutdown();
    delete handle;
    return;
  }
  // This thread is one the teardown waits for: a thread of its own ends the
  // engine and releases the handle once this one has gone back to the
  // engine; the process's exit waits for it, so a host may return from
  // main once destroy has returned. Should that thread not start, the
  // handle's release ends the engine the same way, on a short thread of its
  // own when it can.
  UniqueFunction<void()> end = [owned = std::unique_ptr<VlimEngine>(handle)]() mutable {
    (void)owned->shutdown();
    owned.reset();
  };
  if (!run_before_exit(end)) {
    common::dev_log::error(kFfiCTarget, "Error: cannot start the engine's teardown");
  }
}

}  // namespace vlim::ffi

VlimEngine::VlimEngine(vlim::EngineSync engine)
    : sync(std::move(engine)), reposts(std::make_shared<vlim::ffi::RepostCount>()) {}

void VlimEngine::repost(vlim::UniqueFunction<void()> job) {
  reposts->add();
  vlim::ffi::cb_pool().post([count = reposts, job = std::move(job)]() mutable {
    struct Done {
      const std::shared_ptr<vlim::ffi::RepostCount>& count;
      const vlim::ffi::RepostCount* previous = vlim::ffi::t_running_repost;
      ~Done() {
        vlim::ffi::t_running_repost = previous;
        count->done();
      }
    } done{count};
    vlim::ffi::t_running_repost = count.get();
    job();
  });
}

vlim::Result<void> VlimEngine::shutdown() {
  if (auto ended = sync.shutdown(vlim::EngineSync::QueuedJobs::Drop); !ended) return ended;
  reposts->wait_idle();
  return {};
}
