#pragma once
// An engine handle over a fresh store folder, and recorders of what reaches
// its callbacks, for the tests of the handle.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/platform/thread_role.h"
#include "tests/support/temp_dir.h"

namespace vlim::test {

inline EngineConfig handle_config(const std::filesystem::path& store, std::string app_key) {
  EngineConfig config;
  config.builder_param.app_key = std::move(app_key);
  config.builder_param.platform = Platform::Linux;
  config.store_path = store.string();
  config.file_path = (store / "file").string();
  return config;
}

inline EngineSync make_handle(const TempDir& dir, const std::string& app_key,
                              std::shared_ptr<const WallClock> clock = nullptr) {
  auto made =
      EngineAsync::try_new(handle_config(dir.path() / "store", app_key), {}, std::move(clock));
  if (!made) throw std::runtime_error("the engine could not be built");
  return EngineSync::new_(std::move(*made));
}

// What reached result callbacks: per call id, every value with the role of
// the thread it ran on.
template <class T>
class CallRecorder {
 public:
  struct Call {
    T value;
    ThreadRole role;
  };

  // A callback that records under `id`.
  UniqueFunction<void(T)> callback(int id) {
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

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::vector<Call>> calls_;
};

}  // namespace vlim::test
