#pragma once
// A count of finished work items that one thread raises and others can wait
// on (the log writer's stored records, the reporter's finished commands).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vlim::logging {

class ProgressCounter {
 public:
  void advance(std::uint64_t n = 1) {
    {
      std::lock_guard lock(mutex_);
      done_ += n;
    }
    advanced_.notify_all();
  }

  // Waits until `count` items are done; false when `timeout` passes first.
  bool wait_until(std::uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return advanced_.wait_for(lock, timeout, [&] { return done_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable advanced_;
  std::uint64_t done_ = 0;
};

}  // namespace vlim::logging
