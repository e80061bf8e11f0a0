#include "engine/src/platform/thread_role.h"

namespace vlim {

namespace {
thread_local ThreadRole t_role = ThreadRole::None;
}  // namespace

const char* thread_role_name(ThreadRole role) noexcept {
  switch (role) {
    case ThreadRole::None: return "None";
    case ThreadRole::RuntimeWorker: return "RuntimeWorker";
    case ThreadRole::JobThread: return "JobThread";
    case ThreadRole::BlockingPool: return "BlockingPool";
    case ThreadRole::CallbackPool: return "CallbackPool";
  }
  return "Unknown";
}

ThreadRole current_thread_role() noexcept {
  return t_role;
}

ScopedThreadRole::ScopedThreadRole(ThreadRole role) noexcept : previous_(t_role) {
  t_role = role;
}

ScopedThreadRole::~ScopedThreadRole() {
  t_role = previous_;
}

}  // namespace vlim
