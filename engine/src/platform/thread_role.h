#pragma once
// What the current thread is for, so that calls which block their thread can
// refuse to run where blocking would stall the engine (a runtime worker
// waiting for a job queued behind it, or holding a worker every task needs).

#include <cstdint>

namespace vlim {

enum class ThreadRole : std::uint8_t {
  None,           // a host thread, or any thread the engine did not mark
  RuntimeWorker,  // runs the engine's asynchronous runtime
  JobThread,      // runs the engine's job loop (and drives the runtime)
  BlockingPool,   // runs blocking work (database statements, files)
  CallbackPool,   // runs host result callbacks
  ProgressRelay,  // runs the host's download progress callbacks
};

const char* thread_role_name(ThreadRole role) noexcept;

ThreadRole current_thread_role() noexcept;

// True on threads that drive the runtime: a blocking wait there would stall it.
inline bool on_runtime_thread() noexcept {
  auto r = current_thread_role();
  return r == ThreadRole::RuntimeWorker || r == ThreadRole::JobThread;
}

// Marks the current thread for the scope's lifetime; restores the previous
// mark afterwards. The first mark of a thread also names it ("vlim-job",
// "vlim-worker", "vlim-blocking", "vlim-callback", "vlim-progress").
class ScopedThreadRole {
 public:
  explicit ScopedThreadRole(ThreadRole role) noexcept;
  ~ScopedThreadRole();
  ScopedThreadRole(const ScopedThreadRole&) = delete;
  ScopedThreadRole& operator=(const ScopedThreadRole&) = delete;

 private:
  ThreadRole previous_;
};

}  // namespace vlim
