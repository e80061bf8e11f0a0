/*
 * Keeps reports in a locked deque and drains it from one posted task: the post that finds no task
 * running starts one, and that task runs reports until the deque is empty.
 */
#include "engine/src/platform/report_queue.h"

#include <exception>

#include <boost/asio/post.hpp>

#include "engine/src/platform/spawn.h"

namespace vlim {

ReportQueue::ReportQueue() : state_(std::make_shared<State>()) {}

void ReportQueue::post(const asio::any_io_executor& ex, Report report) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->waiting.push_back(std::move(report));
    if (state_->running) return;
    state_->running = true;
  }
  asio::post(ex, [state = state_] { run(state); });
}

void ReportQueue::run(const std::shared_ptr<State>& state) {
  for (;;) {
    Report next;
    {
      std::lock_guard lock(state->mutex);
      if (state->waiting.empty()) {
        // Cleared under the lock that saw the deque empty, so a post either adds its report before
        // this check or finds the flag down and starts a new task.
        state->running = false;
        return;
      }
      next = std::move(state->waiting.front());
      state->waiting.pop_front();
    }
    try {
      next();
    } catch (...) {
      // One failing listener call must not silence the reports after it.
      log_task_failure("a listener report", std::current_exception());
    }
  }
}

}  // namespace vlim
