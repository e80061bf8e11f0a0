#pragma once
// A host callback that its job calls on the job thread, inside the job (the
// host's cancels and pauses): called at most once; released uncalled (its job
// was dropped with the queue) it gets EngineDropped on the releasing thread,
// so it runs exactly once either way.

#include <utility>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class JobCallback {
 public:
  explicit JobCallback(UniqueFunction<void(EngineError)> callback)
      : callback_(std::move(callback)) {}
  JobCallback(JobCallback&&) noexcept = default;
  JobCallback& operator=(JobCallback&&) = delete;
  JobCallback(const JobCallback&) = delete;
  JobCallback& operator=(const JobCallback&) = delete;
  ~JobCallback() { (*this)(EngineError::EngineDropped); }

  void operator()(EngineError outcome) {
    if (!callback_) return;
    auto callback = std::move(callback_);
    callback_ = nullptr;
    callback(outcome);
  }

 private:
  UniqueFunction<void(EngineError)> callback_;
};

}  // namespace vlim
