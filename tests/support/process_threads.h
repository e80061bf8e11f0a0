#pragma once
// The threads of this process, from /proc/self/task, for tests that check
// what a component leaves running. Threads of earlier tests (a logger's
// detached dispatch thread ends a little after its logger) come and go on
// their own: compare the threads started after a snapshot, never counts.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace vlim::test {

inline std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// The threads running now that were not in `before`.
inline std::set<std::string> threads_started_since(const std::set<std::string>& before) {
  std::set<std::string> started;
  for (auto& id : thread_ids()) {
    if (!before.contains(id)) started.insert(id);
  }
  return started;
}

// Waits until every thread started since `before` has ended, up to `limit`
// (generous: the machine may be loaded); the ones still running.
inline std::set<std::string> wait_threads_started_since_end(
    const std::set<std::string>& before, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto started = threads_started_since(before);
  while (!started.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    started = threads_started_since(before);
  }
  return started;
}

}  // namespace vlim::test
