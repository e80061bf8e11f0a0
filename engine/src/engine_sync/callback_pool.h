#pragma once
// The threads that hand results to the host: a few threads over one FIFO
// queue of closures. Host callbacks run here, never on the engine's runtime,
// so a callback may block, and may make blocking calls on the engine.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/src/platform/unique_function.h"

namespace vlim {

// Runs `fn`, a call into the host, and logs what it throws ("Error: <what>
// threw") under `target`, so that nothing it throws ends its thread.
void run_host_call(UniqueFunction<void()>& fn, std::string_view target,
                   std::string_view what) noexcept;

class CallbackPool {
 public:
  // Starts `threads` threads, marked as callback-pool threads. Threads that
  // cannot start are left out; with none at all every closure runs on the
  // thread that hands it in.
  explicit CallbackPool(std::size_t threads);
  // Joins (see join()).
  ~CallbackPool();
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;

  // Queues `fn` for a pool thread and returns at once. Once the pool has
  // ended, `fn` runs on the calling thread instead: a result is never lost.
  void post(UniqueFunction<void()> fn);

  // Runs every closure queued, also those that they queue in turn, then ends
  // the threads and waits for them. Never call it on a pool thread.
  void join();

  // True on one of this pool's threads.
  [[nodiscard]] bool running_in_this_thread() const noexcept;

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<UniqueFunction<void()>> queue_;
  bool closing_ = false;
  bool ended_ = false;
  std::vector<std::thread> threads_;
  std::mutex join_mutex_;
};

}  // namespace vlim
