#pragma once
// Holds the calls that enter it until opened; tells when one has entered.
// A call held past the deadline goes on, so a test that never opens the
// gate fails on its own checks instead of hanging.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vlim::test {

class Gate {
 public:
  static constexpr std::chrono::seconds kHeldAtMost{60};

  void pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, kHeldAtMost, [&] { return open_; });
  }
  bool wait_entered(int n = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHeldAtMost, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace vlim::test
