#pragma once
// What reached a test's result callbacks: per call id, every value with the
// role of the thread it ran on, and waits with a deadline for them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/src/platform/thread_role.h"
#include "engine/src/platform/unique_function.h"

namespace vlim::test {

template <class T>
class CallRecorder {
 public:
  struct Call {
    T value;
    ThreadRole role;
  };

  // A callback that records under `id`.
  UniqueFunction<void(T)> callback(int id = 0) {
    return [this, id](T value) {
      std::lock_guard lock(mutex_);
      calls_[id].push_back({std::move(value), current_thread_role()});
      changed_.notify_all();
    };
  }

  std::map<int, std::vector<Call>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::size_t total() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& [id, list] : calls_) n += list.size();
    return n;
  }

  // Waits (up to a generous limit) until `n` calls in all have come.
  bool wait_total(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      std::size_t got = 0;
      for (auto& [id, list] : calls_) got += list.size();
      return got >= n;
    });
  }

  // The first call of `id`, once it came; none (and a test failure) when it
  // did not come within the limit.
  std::optional<Call> first(int id = 0) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !calls_[id].empty(); })) {
      ADD_FAILURE() << "no result reached callback " << id;
      return std::nullopt;
    }
    return calls_[id].front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::vector<Call>> calls_;
};

}  // namespace vlim::test
