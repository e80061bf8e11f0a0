#include "engine/src/engine_sync/progress_relay.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/dev_log.h"
#include "engine/src/engine_sync/callback_pool.h"
#include "engine/src/platform/thread_role.h"

namespace vlim {

namespace {

constexpr std::string_view kRelayTarget = "vlim::engine_sync::progress_relay";

void run_relayed(UniqueFunction<void()>& fn) noexcept {
  run_host_call(fn, kRelayTarget, "a progress callback");
}

}  // namespace

struct ProgressRelay::State : std::enable_shared_from_this<State> {
  struct Item {
    std::shared_ptr<Lane> lane;
    UniqueFunction<void()> call;
    bool result = false;  // a lane's end, never dropped
  };

  std::mutex mutex;
  std::condition_variable work;  // an item queued, or closed
  std::condition_variable idle;  // a call returned
  std::deque<Item> queue;
  bool closed = false;
  bool running = false;     // a call runs on the thread
  bool started = false;     // the thread was asked for
  bool has_thread = false;  // it started, and runs the queue until closed
  std::thread thread;

  // Under the lock: queues `item`, starting the thread at the first one.
  // False when there is no thread to run it: the caller runs it.
  bool queue_locked(Item item);
  static void run(const std::shared_ptr<State>& state);
};

namespace {
// The relay state whose thread this is; none elsewhere.
thread_local const void* t_relay = nullptr;
}  // namespace

bool ProgressRelay::State::queue_locked(Item item) {
  if (!started) {
    started = true;
    try {
      thread = std::thread([self = shared_from_this()] { run(self); });
      has_thread = true;
    } catch (const std::system_error& e) {
      common::dev_log::error(kRelayTarget, "Error: cannot start the progress thread: {}", e.what());
    }
  }
  if (!has_thread) return false;
  ++item.lane->pending_;
  queue.push_back(std::move(item));
  work.notify_one();
  return true;
}

void ProgressRelay::State::run(const std::shared_ptr<State>& state) {
  ScopedThreadRole role(ThreadRole::ProgressRelay);
  t_relay = state.get();
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->work.wait(lock, [&] { return !state->queue.empty() || state->closed; });
    if (state->queue.empty()) break;
    Item item = std::move(state->queue.front());
    state->queue.pop_front();
    state->running = true;
    lock.unlock();
    run_relayed(item.call);
    item.call = {};
    lock.lock();
    state->running = false;
    --item.lane->pending_;
    item.lane.reset();
    state->idle.notify_all();
  }
}

ProgressRelay::ProgressRelay() : state_(std::make_shared<State>()) {}

ProgressRelay::~ProgressRelay() {
  (void)close(std::chrono::milliseconds(0));
}

std::shared_ptr<ProgressRelay::Lane> ProgressRelay::lane() {
  return std::shared_ptr<Lane>(new Lane(state_));
}

bool ProgressRelay::running_in_this_thread() const noexcept {
  return t_relay == state_.get();
}

bool ProgressRelay::close(std::chrono::milliseconds at_most) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.closed = true;
  s.work.notify_all();
  if (running_in_this_thread()) {
    // The thread ends once this call and what is queued have run.
    if (s.thread.joinable()) s.thread.detach();
    return false;
  }
  const auto drained = [&] { return s.queue.empty() && !s.running; };
  const bool idle = s.idle.wait_for(lock, at_most, drained);
  std::thread thread = std::move(s.thread);
  std::deque<State::Item> left;
  left.swap(s.queue);
  const bool held = s.running;
  lock.unlock();
  if (!held) {
    if (thread.joinable()) thread.join();
  } else {
    // A callback holds the thread past the bound: it ends by itself once
    // that call returns, finding the queue empty and the relay closed.
    if (thread.joinable()) thread.detach();
  }
  // Results are never lost; progress that did not run in time is dropped.
  for (auto& item : left) {
    if (item.result) run_relayed(item.call);
  }
  return idle;
}

void ProgressRelay::Lane::progress(UniqueFunction<void()> call) {
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    if (ended_ || s.closed) {
      lock.unlock();
      call = {};
      return;
    }
    // Where no thread can run it, the call runs here, as the download's
    // own thread did before.
    if (s.queue_locked(State::Item{shared_from_this(), std::move(call), false})) return;
  }
  run_relayed(call);
}

void ProgressRelay::Lane::end(UniqueFunction<void()> result) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (ended_) return;
    ended_ = true;
    if (!s.closed && pending_ > 0 &&
        s.queue_locked(State::Item{shared_from_this(), std::move(result), true})) {
      return;
    }
  }
  run_relayed(result);
}

}  // namespace vlim
