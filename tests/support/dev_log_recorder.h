#pragma once
// A process-wide recorder of developer log records for tests. The stream's
// sinks can be installed only once per process, so every test of a binary
// shares this one; take() hands over what was written since the last take.

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logger/src/dev_log/dev_log.h"

namespace vlim::test {

struct DevLogRecord {
  std::uint8_t level = 0;
  std::string text;
  bool operator==(const DevLogRecord&) const = default;
};

class DevLogRecorder {
 public:
  // Installs the recorder as the host callback (first call only) with
  // standard output switched off, and drops anything recorded so far.
  static DevLogRecorder& install() {
    static DevLogRecorder* recorder = [] {
      auto* r = new DevLogRecorder;
      ::setenv(logging::kDevLogLevelEnv, "off", 1);
      logging::init_log([r](std::uint8_t level, const std::string& text) {
        std::lock_guard lock(r->mutex_);
        r->records_.push_back({level, text});
      });
      return r;
    }();
    recorder->take();
    return *recorder;
  }

  std::vector<DevLogRecord> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

 private:
  DevLogRecorder() = default;
  std::mutex mutex_;
  std::vector<DevLogRecord> records_;
};

}  // namespace vlim::test
