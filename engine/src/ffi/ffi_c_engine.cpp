#include "engine/src/ffi/ffi_c_engine.h"

#include <utility>

#include "engine/src/ffi/ffi_c_frame.h"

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

Result<void> destroy_engine_handle(VlimEngine* handle) {
  if (handle == nullptr) return {};
  if (auto ended = handle->shutdown(); !ended) return ended;
  delete handle;
  return {};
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
  if (auto ended = sync.shutdown(); !ended) return ended;
  reposts->wait_idle();
  return {};
}
