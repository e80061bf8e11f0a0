// The process-wide pool of the C interface under concurrency: argument
// errors queued together each reach the host once, never more than three at
// a time; results re-posted for an engine are waited for by its teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/src/engine_sync/callback_pool.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/platform/thread_role.h"
#include "tests/engine_sync/engine_sync_support.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "vlim.h"

namespace vlim::ffi {
namespace {

struct Crowd {
  std::mutex mutex;
  std::condition_variable changed;
  int active = 0;
  int most = 0;
  std::multiset<std::intptr_t> seen;
  bool wrong_thread = false;
};
Crowd* g_crowd = nullptr;

// Stays until a fourth callback would run beside it (or a short while has
// passed), so that a pool with more than three threads is seen.
void crowded(void* context, std::int32_t code, const char* user) {
  Crowd& crowd = *g_crowd;
  std::unique_lock lock(crowd.mutex);
  if (code != 34401 || user != nullptr || current_thread_role() != ThreadRole::CallbackPool) {
    crowd.wrong_thread = true;
  }
  crowd.seen.insert(reinterpret_cast<std::intptr_t>(context));
  ++crowd.active;
  crowd.most = std::max(crowd.most, crowd.active);
  crowd.changed.notify_all();
  crowd.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return crowd.active > 3; });
  --crowd.active;
}

TEST(CPool, TenArgumentErrorsAtOnceEachArriveOnceAtMostThreeAtATime) {
  test::DevLogRecorder::install();
  Crowd crowd;
  g_crowd = &crowd;
  std::vector<std::thread> callers;
  for (std::intptr_t i = 1; i <= 10; ++i) {
    callers.emplace_back([i] { deliver_error(reinterpret_cast<void*>(i), &crowded, 34401); });
  }
  for (auto& t : callers) t.join();
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(crowd.mutex);
    return crowd.seen.size() >= 10 && crowd.active == 0;
  }));
  std::lock_guard lock(crowd.mutex);
  EXPECT_EQ(crowd.seen, (std::multiset<std::intptr_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_LE(crowd.most, 3);
  EXPECT_GE(crowd.most, 1);
  EXPECT_FALSE(crowd.wrong_thread);
}

// A closure handed in while the pool ends is never lost, whichever stretch
// of the end it meets: before the ended mark it runs on a pool thread or on
// the joining thread, after it on the poster's own. The posters go on until
// one of their closures ran on their own thread, so closures come in all
// through the join, the stretch between the threads' end and the mark too;
// a few at a time, so that the threads find the queue empty and end. A
// closure lost there leaves the posters waiting for it until the deadline.
TEST(CPool, ClosuresPostedWhileThePoolEndsAllRun) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    CallbackPool pool(3);
    std::atomic<long> posted{0};
    std::atomic<long> ran{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 2; ++t) {
      posters.emplace_back([&] {
        const auto me = std::this_thread::get_id();
        for (bool inline_run = false; !inline_run;) {
          if (!testing::wait_until([&] { return posted.load() - ran.load() < 4; })) return;
          ++posted;
          pool.post([&ran, &inline_run, me] {
            ++ran;
            if (std::this_thread::get_id() == me) inline_run = true;
          });
        }
      });
    }
    EXPECT_TRUE(testing::wait_until([&] { return posted.load() >= 100; }));
    pool.join();
    for (auto& t : posters) t.join();
    ASSERT_EQ(ran.load(), posted.load());
  }
}

// A re-posted result counts against its engine until it has run: the
// teardown waits for it, so no callback of a destroyed engine comes later.
TEST(CPool, TeardownWaitsForRepostedResults) {
  test::TempDir dir;
  auto* handle = new VlimEngine(test::make_handle(dir, "c-pool-reposts"));
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::atomic<bool> ran{false};
  std::atomic<ThreadRole> role{ThreadRole::None};
  handle->repost([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
    role = current_thread_role();
    ran = true;
  });
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    destroy_engine_handle(handle);
    EXPECT_TRUE(ran.load());
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(role.load(), ThreadRole::CallbackPool);
}

// A re-posted callback that destroys its own engine does not wait for
// itself.
TEST(CPool, ARepostedCallbackMayDestroyItsEngine) {
  test::TempDir dir;
  auto* handle = new VlimEngine(test::make_handle(dir, "c-pool-self"));
  std::atomic<int> outcome{-1};
  handle->repost([&outcome, handle] {
    destroy_engine_handle(handle);
    outcome = 1;
  });
  ASSERT_TRUE(testing::wait_until([&] { return outcome.load() != -1; }));
  EXPECT_EQ(outcome.load(), 1);
}

}  // namespace
}  // namespace vlim::ffi
