#pragma once
// Keeps the process-wide pool's three threads busy until released, so that
// what a call does on the calling thread shows before any delivery the call
// queued runs. The held closures own what they wait on: they may wake after
// the holder is gone.

#include <atomic>
#include <future>
#include <memory>

#include "engine/src/ffi/ffi_c_frame.h"
#include "tests/platform/async_test_util.h"

namespace vlim::test {

class HeldProcessPool {
 public:
  HeldProcessPool() {
    auto started = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 3; ++i) {
      ffi::cb_pool().post([started, released = released_] {
        ++*started;
        released.wait();
      });
    }
    holding_ = testing::wait_until([&] { return started->load() == 3; });
  }
  ~HeldProcessPool() { release(); }
  HeldProcessPool(const HeldProcessPool&) = delete;
  HeldProcessPool& operator=(const HeldProcessPool&) = delete;

  // Whether all three threads were held.
  [[nodiscard]] bool holding() const { return holding_; }
  void release() {
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool holding_ = false;
  bool done_ = false;
};

}  // namespace vlim::test
