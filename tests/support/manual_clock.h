#pragma once
// A wall clock that tests set and advance by hand.

#include <atomic>
#include <cstdint>

#include "engine/src/platform/timeouts.h"

namespace vlim::testing {

class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(std::int64_t start_ms = 0) : now_(start_ms) {}
  std::int64_t now_ms() const override { return now_.load(); }
  void set(std::int64_t ms) { now_.store(ms); }
  void advance(std::int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace vlim::testing
