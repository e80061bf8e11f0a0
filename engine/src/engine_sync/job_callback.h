#pragma once
// A host result callback that its job calls itself, on the job thread, as
// the job's last step (the local reads whose job finishes the whole call).
// Released uncalled, because the job never ran (the queue had closed) or
// ended without reaching its end, it hands the callback its dropped values
// on the callback pool instead, so the callback runs exactly once either
// way.

#include <memory>
#include <tuple>
#include <utility>

#include "engine/src/engine_sync/engine_sync.h"

namespace vlim {

template <class... Args>
class JobCallback {
 public:
  JobCallback(std::shared_ptr<CallbackPool> pool, UniqueFunction<void(Args...)> callback,
              std::tuple<Args...> dropped)
      : pool_(std::move(pool)), callback_(std::move(callback)), dropped_(std::move(dropped)) {}
  JobCallback(JobCallback&&) noexcept = default;
  JobCallback& operator=(JobCallback&&) = delete;
  ~JobCallback() { drop(); }

  // Calls the host callback on this thread; later calls do nothing.
  void operator()(Args... args) {
    if (!callback_) return;
    auto callback = std::move(callback_);
    callback_ = nullptr;
    pool_.reset();
    callback(std::move(args)...);
  }

 private:
  void drop() noexcept {
    if (!callback_) return;
    if (!pool_) {
      std::apply(callback_, std::move(dropped_));
      return;
    }
    // Released at once: the pool hands the dropped values over.
    PoolCallback<Args...> released(std::move(pool_), std::move(callback_), std::move(dropped_));
  }

  std::shared_ptr<CallbackPool> pool_;
  UniqueFunction<void(Args...)> callback_;
  std::tuple<Args...> dropped_;
};

// The job callback of a single result, EngineDropped when released uncalled.
template <class T>
[[nodiscard]] JobCallback<T> job_callback(const EngineSync& sync,
                                          UniqueFunction<void(T)> callback) {
  return JobCallback<T>(sync.callback_pool(), std::move(callback),
                        std::tuple<T>(DroppedResult<T>::get()));
}

}  // namespace vlim
