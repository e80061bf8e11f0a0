#pragma once
// The threads of this process, from /proc/self/task, for tests that check
// what a component leaves running. Threads of earlier tests (a logger's
// detached dispatch thread ends a little after its logger) come and go on
// their own: compare the threads started after a snapshot, never counts.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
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

// The thread's name (every thread the library starts has one beginning
// "vlim-"); empty once it has left.
inline std::string thread_name(const std::string& id) {
  std::ifstream comm("/proc/self/task/" + id + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The library's thread that ends an engine destroyed from one of its own
// threads: destroy has returned, and the engine's threads run until this
// one has joined them. Nothing the caller holds joins it.
inline constexpr std::string_view kEngineEndThread = "vlim-end";

// Waits until every thread started since `before` has left the process's
// list; those still in it, each as "id name". While an engine ends on the
// library's own thread (kEngineEndThread listed), up to a minute: that end
// joins the engine's threads. Then up to `limit`: a joined thread may still
// be listed for a moment, as its join returns once it has let go of its
// stack, before the kernel takes it off the list. A second is far more than
// that takes beside load, and far less than a thread left running stays.
inline std::set<std::string> wait_threads_started_since_end(
    const std::set<std::string>& before,
    std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) {
  const auto now = [] { return std::chrono::steady_clock::now(); };
  // Generous: the end waits for the call the engine runs.
  const auto ending_until = now() + std::chrono::seconds(60);
  auto started = threads_started_since(before);
  const auto engine_ending = [&] {
    for (const auto& id : started) {
      if (thread_name(id) == kEngineEndThread) return true;
    }
    return false;
  };
  while (engine_ending() && now() < ending_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    started = threads_started_since(before);
  }
  const auto until = now() + limit;
  while (!started.empty() && now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    started = threads_started_since(before);
  }
  std::set<std::string> left;
  for (const auto& id : started) left.insert(id + " " + thread_name(id));
  return left;
}

}  // namespace vlim::test
