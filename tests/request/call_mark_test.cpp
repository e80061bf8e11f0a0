// The engine's call-entry mark, raised by answers and pushes handled at the
// same time: it only ever grows and ends at the largest time seen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/src/vmsp/protobuf/call_bodies.h"

namespace vlim {
namespace {

TEST(CallTimeMark, OverlappingRaisesKeepTheLargest) {
  constexpr int kThreads = 4;
  constexpr std::int64_t kPerThread = 20'000;
  std::atomic<std::int64_t> mark{0};
  std::atomic<bool> done{false};
  std::atomic<bool> went_down{false};
  std::thread watcher([&] {
    std::int64_t last = 0;
    while (!done.load()) {
      const std::int64_t now = mark.load();
      if (now < last) went_down = true;
      last = now;
    }
  });
  std::vector<std::thread> raisers;
  for (int t = 0; t < kThreads; ++t) {
    // Interleaved times, each thread's own ascending, so that raises overlap.
    raisers.emplace_back([&mark, t] {
      for (std::int64_t i = 0; i < kPerThread; ++i) raise_call_time_mark(mark, i * kThreads + t);
    });
  }
  for (auto& r : raisers) r.join();
  done = true;
  watcher.join();
  EXPECT_EQ(mark.load(), (kPerThread - 1) * kThreads + kThreads - 1);
  EXPECT_FALSE(went_down.load());
  // A lower time leaves it.
  raise_call_time_mark(mark, 1);
  EXPECT_EQ(mark.load(), (kPerThread - 1) * kThreads + kThreads - 1);
}

}  // namespace
}  // namespace vlim
