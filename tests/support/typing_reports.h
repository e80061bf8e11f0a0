#pragma once
// A recording typing listener for tests: the user ids of each list the host
// heard, in order, and when each came.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/status/typing_status_helper.h"

namespace vlim::test {

struct TypingReports {
  using Clock = std::chrono::steady_clock;

  // When set, every report must be of this target.
  std::optional<std::string> expected_target;
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;
  std::vector<Clock::time_point> at;

  TypingMessageManager::Listener listener() {
    return [this](ConversationType, std::string target, std::string, std::vector<TypingStatus> s) {
      if (expected_target) EXPECT_EQ(target, *expected_target);
      std::vector<std::string> users;
      for (const auto& status : s) users.push_back(status.user_id);
      std::lock_guard lock(mutex);
      calls.push_back(std::move(users));
      at.push_back(Clock::now());
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  // Waits (up to a minute) until `n` lists came.
  bool wait_size(std::size_t n) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (size() < n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

}  // namespace vlim::test
