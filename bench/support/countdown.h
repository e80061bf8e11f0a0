#pragma once
// Counts results that arrive on other threads until a target is reached:
// a benchmark arms it, starts the work and waits for the last result.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vlim::bench {

class Countdown {
 public:
  void arm(std::int64_t n) {
    std::lock_guard lock(mutex_);
    left_ = n;
  }
  void hit() {
    std::lock_guard lock(mutex_);
    if (--left_ == 0) done_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::int64_t left_ = 0;
};

}  // namespace vlim::bench
