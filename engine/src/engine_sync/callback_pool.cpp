#include "engine/src/engine_sync/callback_pool.h"

#include <exception>
#include <system_error>
#include <utility>

#include "common/dev_log.h"
#include "engine/src/platform/thread_role.h"

namespace vlim {

namespace {

constexpr std::string_view kPoolTarget = "vlim::engine_sync::callback_pool";

// The pool whose thread this is; none elsewhere.
thread_local const CallbackPool* t_pool = nullptr;

void run_guarded(UniqueFunction<void()>& fn) noexcept {
  run_host_call(fn, kPoolTarget, "a result callback");
}

}  // namespace

void run_host_call(UniqueFunction<void()>& fn, std::string_view target,
                   std::string_view what) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    common::dev_log::error(target, "Error: {} threw: {}", what, e.what());
  } catch (...) {
    common::dev_log::error(target, "Error: {} threw", what);
  }
}

CallbackPool::CallbackPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
      common::dev_log::error(kPoolTarget, "Error: cannot start a callback thread: {}", e.what());
      break;
    }
  }
  if (threads_.empty()) ended_ = true;
}

CallbackPool::~CallbackPool() {
  join();
}

void CallbackPool::post(UniqueFunction<void()> fn) {
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      queue_.push_back(std::move(fn));
      queued = true;
    }
  }
  // Woken after the lock is released, a worker takes the closure at once
  // instead of waking only to wait for the poster's lock.
  if (queued) {
    ready_.notify_one();
    return;
  }
  run_guarded(fn);
}

void CallbackPool::join() {
  std::lock_guard join_lock(join_mutex_);
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    ready_.notify_all();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
  // What came in between the last thread's end and now runs here.
  std::deque<UniqueFunction<void()>> late;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    late.swap(queue_);
  }
  for (auto& fn : late) run_guarded(fn);
}

bool CallbackPool::running_in_this_thread() const noexcept {
  return t_pool == this;
}

void CallbackPool::run() {
  t_pool = this;
  ScopedThreadRole role(ThreadRole::CallbackPool);
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
    if (queue_.empty()) break;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded(fn);
    // The closure (and what it holds) goes outside the lock: releasing it
    // may hand further closures in.
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace vlim
