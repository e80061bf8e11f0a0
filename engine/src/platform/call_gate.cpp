/*
 * Counts running calls under a mutex and stacks entered gates per thread, so a closing thread does
 * not wait for its own calls.
 */
#include "engine/src/platform/call_gate.h"

#include <algorithm>
#include <vector>

#include "common/forever.h"

namespace vlim {

namespace {
// The gates of the calls running on this thread, innermost last.
VLIM_EXIT_DESTRUCTOR_ALLOWED_BEGIN
thread_local std::vector<const CallGate*> t_calls;
VLIM_EXIT_DESTRUCTOR_ALLOWED_END
}  // namespace

bool CallGate::enter() {
  {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    ++in_progress_;
  }
  t_calls.push_back(this);
  return true;
}

void CallGate::leave() noexcept {
  // Pops unchecked: leave on the entering thread, innermost gate first.
  t_calls.pop_back();
  std::lock_guard lock(mutex_);
  --in_progress_;
  // A closer inside its own call waits for a nonzero count, so zero alone is not enough.
  if (in_progress_ == 0 || !open_) idle_.notify_all();
}

void CallGate::close() {
  const auto own = static_cast<std::int64_t>(std::count(t_calls.begin(), t_calls.end(), this));
  std::unique_lock lock(mutex_);
  open_ = false;
  // With three calls running, one of them here, own is 1 and two must leave.
  idle_.wait(lock, [&] { return in_progress_ <= own; });
}

bool CallGate::is_open() {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace vlim
