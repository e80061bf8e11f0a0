#pragma once
// Records the developer log stream of the test process. The stream's sinks are
// installed once per process, so every test shares one recorder and looks only
// at the records written after its own mark.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logger/src/dev_log/dev_log.h"

namespace vlim::test {

class DevLogRecorder {
 public:
  static DevLogRecorder& instance() {
    static DevLogRecorder* recorder = [] {
      auto* r = new DevLogRecorder();
      logging::init_log([r](std::uint8_t level, const std::string& text) {
        std::lock_guard lock(r->mutex_);
        r->records_.emplace_back(level, text);
      });
      return r;
    }();
    return *recorder;
  }

  // Position to pass to `since`.
  std::size_t mark() {
    std::lock_guard lock(mutex_);
    return records_.size();
  }

  std::vector<std::pair<int, std::string>> since(std::size_t mark) {
    std::lock_guard lock(mutex_);
    return {records_.begin() + static_cast<std::ptrdiff_t>(mark), records_.end()};
  }

 private:
  DevLogRecorder() = default;
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> records_;
};

}  // namespace vlim::test
