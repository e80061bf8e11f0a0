#include "engine/src/platform/before_exit.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/forever.h"
#include "common/thread_name.h"
#include "engine/src/platform/thread_role.h"

namespace vlim {

namespace {

struct Running {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
};

Running& running() {
  static Running& state = common::forever<Running>();
  return state;
}

void end_one() {
  Running& r = running();
  {
    std::lock_guard lock(r.mutex);
    --r.count;
  }
  r.ended.notify_all();
}

void wait_for_running() {
  if (current_thread_role() != ThreadRole::None) return;
  Running& r = running();
  std::unique_lock lock(r.mutex);
  (void)r.ended.wait_for(lock, kExitWaitsForTeardown, [&r] { return r.count == 0; });
}

}  // namespace

bool run_before_exit(UniqueFunction<void()>& work) {
  {
    Running& r = running();
    std::lock_guard lock(r.mutex);
    ++r.count;
  }
  // One handler for the process, registered at the first handover: one per
  // handover would pile up without bound in a host that ends engines from
  // their callbacks for as long as it runs. A handover while the process
  // exits is waited for too, as long as the handler has not returned (a
  // first one registers it then, and the C library runs handlers registered
  // during its run). A registration that fails leaves the exit unguarded, no
  // worse.
  static std::once_flag registered;
  std::call_once(registered, [] { (void)std::atexit(wait_for_running); });
  auto handed = std::make_shared<UniqueFunction<void()>>(std::move(work));
  try {
    std::thread([handed] {
      common::set_thread_name("vlim-end");
      (*handed)();
      // What the work held goes before the exit may go on.
      *handed = nullptr;
      end_one();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    work = std::move(*handed);
    end_one();
    return false;
  }
}

}  // namespace vlim
