/*
 * Checks a join that runs a list of tasks with a limit on how many are in flight. A Plan builds
 * the task list and a stop callback around one shared Probe, where the tasks record their starts,
 * ends and cancellations. Each test hands the tasks to join_limited, waits for the outcome and
 * then reads the Probe. A copy of the Probe pointer must be kept where the Plan itself is moved
 * away.
 */
#include "engine/src/platform/limited_join.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/src/platform/race.h"
#include "engine/src/platform/ticker.h"
#include "tests/platform/async_test_util.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

// What the tasks of one join saw.
struct Probe {
  // Guards the three vectors, the two running counts and `stops`. The tests read them without it,
  // after the join has ended and no task can write any more.
  std::mutex mu;
  std::vector<int> started;
  std::vector<int> ended;
  std::vector<int> cancelled;
  int running = 0;
  int most_running = 0;
  std::atomic<int> inside{0};  // tasks between two awaits right now
  bool overlapped = false;
  int stops = 0;
};

// Succeed returns true, Fail returns false, Throw raises after its last sleep, and Wait ends only
// by being cancelled.
enum class Ending { Succeed, Fail, Throw, Wait };

asio::awaitable<bool> task(std::shared_ptr<Probe> probe, int index, Ending ending, Millis delay) {
  {
    std::lock_guard lock(probe->mu);
    probe->started.push_back(index);
    probe->most_running = std::max(probe->most_running, ++probe->running);
  }
  for (int i = 0; i < 3; ++i) {
    // A nonzero old value means another task is also between its awaits. The blocking 100 µs sleep
    // widens that window so an overlap is likely to be caught.
    if (probe->inside.fetch_add(1) != 0) probe->overlapped = true;
    std::this_thread::sleep_for(100us);
    probe->inside.fetch_sub(1);
    try {
      // Wait sleeps for an hour (3,600,000 ms) per step, far past the test's deadline, so only a
      // cancellation can end it.
      co_await sleep(ending == Ending::Wait ? Millis(3'600'000) : delay);
    } catch (...) {
      std::lock_guard lock(probe->mu);
      probe->cancelled.push_back(index);
      --probe->running;
      probe->ended.push_back(index);
      // The end is recorded first, then the exception goes on to the join, which must still learn
      // how the task ended.
      throw;
    }
  }
  std::lock_guard lock(probe->mu);
  --probe->running;
  probe->ended.push_back(index);
  if (ending == Ending::Throw) throw std::runtime_error("task broke");
  co_return ending == Ending::Succeed;
}

struct Plan {
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::vector<JoinTask> tasks;

  void add(Ending ending, Millis delay = 1ms) {
    const int index = static_cast<int>(tasks.size());
    // The arguments are copied into the coroutine's frame, so a running task does not depend on
    // this closure, and the shared Probe outlives both.
    tasks.emplace_back(
        [probe = probe, index, ending, delay] { return task(probe, index, ending, delay); });
  }
  UniqueFunction<void()> on_stop() {
    return [probe = probe] {
      std::lock_guard lock(probe->mu);
      ++probe->stops;
      // Stopping comes before any running task is cancelled.
      EXPECT_TRUE(probe->cancelled.empty());
    };
  }
};

TEST(JoinLimited, RunsEveryTaskWithAtMostTheLimitInFlightAndNeverTwoAtOnce) {
  Runtime rt(4);
  Plan plan;
  // Delays of 0, 1 and 2 ms in turn make tasks finish out of step, so slots free up at different
  // moments.
  for (int i = 0; i < 12; ++i) plan.add(Ending::Succeed, Millis(i % 3));
  auto outcome = rt.run(join_limited(std::move(plan.tasks), 4, plan.on_stop()));
  EXPECT_FALSE(outcome.failed);
  const Probe& p = *plan.probe;
  EXPECT_EQ(p.started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(p.ended.size(), 12u);
  EXPECT_EQ(p.most_running, 4);
  EXPECT_FALSE(p.overlapped);
  EXPECT_EQ(p.stops, 0);

  // An empty list must finish at once without a failure, here also without a stop callback.
  EXPECT_FALSE(rt.run(join_limited({}, 4)).failed);
}

TEST(JoinLimited, FirstFailureStopsTheRestAndWaitsForThem) {
  Runtime rt(4);
  for (const Ending failing : {Ending::Fail, Ending::Throw}) {
    Plan plan;
    plan.add(Ending::Wait);
    plan.add(failing);
    plan.add(Ending::Wait);
    plan.add(Ending::Succeed);  // never starts: the limit is 3
    plan.add(Ending::Fail);
    auto outcome = rt.run(join_limited(std::move(plan.tasks), 3, plan.on_stop()));
    // The outcome names the failing task by its position in the list, here 1; only a thrown
    // failure also carries an exception.
    ASSERT_EQ(outcome.failed, 1u);
    EXPECT_EQ(outcome.error != nullptr, failing == Ending::Throw);
    const Probe& p = *plan.probe;
    EXPECT_EQ(p.started, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(p.ended.size(), 3u);  // every started task ended before the join did
    EXPECT_EQ(p.cancelled.size(), 2u);
    EXPECT_EQ(p.stops, 1);
  }
}

TEST(JoinLimited, CancellingTheJoinCancelsItsTasksBeforeItEnds) {
  Runtime rt(4);
  Plan plan;
  for (int i = 0; i < 6; ++i) plan.add(Ending::Wait);
  // The plan is moved into the coroutine below, so the record is kept through its own pointer.
  auto probe = plan.probe;
  auto raced = rt.run([](Plan plan) -> asio::awaitable<bool> {
    // Long enough for the first two tasks to start on a loaded machine.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
    auto r = co_await race(join_limited(std::move(plan.tasks), 2, plan.on_stop()),
                           timer.async_wait(asio::deferred));
    // Side 1, the timer, finished first, and the join's side holds no value because it was
    // cancelled.
    co_return r.first == 1 && !r.a;
  }(std::move(plan)));
  EXPECT_TRUE(raced);  // the join reported its cancellation
  // With a limit of 2, the other four tasks must not start even though cancellation frees both
  // slots.
  EXPECT_EQ(probe->started, (std::vector<int>{0, 1}));
  EXPECT_EQ(probe->ended.size(), 2u);
  EXPECT_EQ(probe->stops, 1);
}

}  // namespace
}  // namespace vlim
