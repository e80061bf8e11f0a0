/*
 * Keeps each thread's role in a thread-local variable that a scope object sets and puts back, so
 * nested scopes unwind to the outer role and no lock is needed. The first scope whose role has a
 * name also names the thread.
 */
#include "engine/src/platform/thread_role.h"

#include "common/thread_name.h"

namespace vlim {

namespace {
thread_local ThreadRole t_role = ThreadRole::None;
thread_local bool t_named = false;

const char* thread_name_of(ThreadRole role) noexcept {
  switch (role) {
    // Marking a thread None leaves it unnamed, with its one naming still to come.
    case ThreadRole::None: return nullptr;
    case ThreadRole::RuntimeWorker: return "vlim-worker";
    case ThreadRole::JobThread: return "vlim-job";
    case ThreadRole::BlockingPool: return "vlim-blocking";
    case ThreadRole::CallbackPool: return "vlim-callback";
    case ThreadRole::ProgressRelay: return "vlim-progress";
  }
  return nullptr;
}
}  // namespace

const char* thread_role_name(ThreadRole role) noexcept {
  switch (role) {
    case ThreadRole::None: return "None";
    case ThreadRole::RuntimeWorker: return "RuntimeWorker";
    case ThreadRole::JobThread: return "JobThread";
    case ThreadRole::BlockingPool: return "BlockingPool";
    case ThreadRole::CallbackPool: return "CallbackPool";
    case ThreadRole::ProgressRelay: return "ProgressRelay";
  }
  return "Unknown";
}

ThreadRole current_thread_role() noexcept {
  return t_role;
}

ScopedThreadRole::ScopedThreadRole(ThreadRole role) noexcept : previous_(t_role) {
  t_role = role;
  // A thread serves one role for its life: named at its first mark.
  if (const char* name = thread_name_of(role); name != nullptr && !t_named) {
    // Never reset: a thread marked JobThread and later BlockingPool changes its role but stays
    // "vlim-job".
    t_named = true;
    common::set_thread_name(name);
  }
}

ScopedThreadRole::~ScopedThreadRole() {
  t_role = previous_;
}

}  // namespace vlim
