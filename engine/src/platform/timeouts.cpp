/*
 * Reads the system clock as milliseconds and hands out one shared clock object, made at the first
 * call.
 */
#include "engine/src/platform/timeouts.h"

#include <memory>

#include "common/forever.h"

namespace vlim {

namespace {

class SystemWallClock final : public WallClock {
 public:
  std::int64_t now_ms() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

std::shared_ptr<const WallClock> system_wall_clock() {
  // A local static is initialised once, even when several threads make the first call together.
  static const auto& clock =
      common::forever<std::shared_ptr<const WallClock>>(std::make_shared<const SystemWallClock>());
  return clock;
}

}  // namespace vlim
