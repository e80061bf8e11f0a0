#pragma once
// A count of finished work items that one thread raises and others can wait
// on (the log writer's stored records, the reporter's finished commands).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vlim::logging {

class ProgressCounter {
 public:
  void advance(std::uint64_t n = 1) {
    bool reached = false;
    {
      std::lock_guard lock(mutex_);
      done_ += n;
      // Waiters are woken only once the nearest count they wait for is
      // reached, not at every step on the way.
      reached = done_ >= nearest_wanted_;
      if (reached) nearest_wanted_ = kNobody;
    }
    if (reached) advanced_.notify_all();
  }

  // Waits until `count` items are done; false when `timeout` passes first.
  bool wait_until(std::uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (done_ < count) {
      // Woken waiters whose count is still ahead say so again.
      nearest_wanted_ = std::min(nearest_wanted_, count);
      if (advanced_.wait_until(lock, deadline) == std::cv_status::timeout) return done_ >= count;
    }
    return true;
  }

 private:
  static constexpr std::uint64_t kNobody = UINT64_MAX;

  std::mutex mutex_;
  std::condition_variable advanced_;
  std::uint64_t done_ = 0;
  std::uint64_t nearest_wanted_ = kNobody;
};

}  // namespace vlim::logging
