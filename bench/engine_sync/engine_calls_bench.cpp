// The two calling styles of the engine handle against the same round trips
// through bare threads: a queued call whose job hands its result to the
// callback pool, and a blocking call that waits for its job's value. The
// baseline is one thread serving a mutex-and-condition-variable queue, with
// three callback threads over a second such queue for the queued calls.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/support/bare_queue.h"
#include "bench/support/countdown.h"
#include "bench/support/ratio.h"
#include "bench/support/temp_files.h"
#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_sync/engine_sync.h"

namespace {

using vlim::bench::BareQueue;
using vlim::bench::Countdown;

namespace asio = boost::asio;
// Calls made in one iteration, so a reported time covers 100,000 round trips and not one.
constexpr std::int64_t kCalls = 100'000;

vlim::EngineSync make_engine() {
  // Static, so the folder outlives each engine built here. The library may call a benchmark
  // function several times, and each call builds a new engine over the same store path.
  static vlim::bench::RunTempPath folder("bench-engine-calls", "",
                                         vlim::bench::RunTempPath::Kind::Folder);
  vlim::EngineConfig config;
  config.builder_param.app_key = "bench-engine-calls";
  config.builder_param.platform = vlim::Platform::Linux;
  config.store_path = (folder.path() / "store").string();
  auto made = vlim::EngineAsync::try_new(std::move(config));
  if (!made) throw std::runtime_error("the engine could not be built");
  return vlim::EngineSync::new_(std::move(*made));
}

void BM_QueuedCalls(benchmark::State& state) {
  auto engine = make_engine();
  Countdown results;
  for (auto _ : state) {
    // Armed before the first post, because callbacks may start arriving while calls are still
    // being queued.
    results.arm(kCalls);
    for (std::int64_t i = 0; i < kCalls; ++i) {
      auto cb =
          engine.cb_pool_once<vlim::Result<std::int64_t>>([&results](vlim::Result<std::int64_t> v) {
            benchmark::DoNotOptimize(v);
            results.hit();
          });
      // The job owns the callback by move and calls it with `i`, which converts to a successful
      // Result. The `co_return` is what makes the lambda a coroutine.
      engine.post([cb = std::move(cb), i]() mutable -> asio::awaitable<void> {
        cb(i);
        co_return;
      });
    }
    // Ends the iteration only when the last callback has run, so the time covers both hops and not
    // just the queueing.
    results.wait();
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  (void)engine.shutdown();
}

void BM_BlockingCalls(benchmark::State& state) {
  auto engine = make_engine();
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kCalls; ++i) {
      // Waits for each value before the next call, so one job at most is under way.
      auto v = engine.invoke("bench", [i]() -> asio::awaitable<std::int64_t> { co_return i; });
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  (void)engine.shutdown();
}

void BM_RawQueuedCalls(benchmark::State& state) {
  BareQueue jobs(1);
  BareQueue callbacks(3);
  Countdown results;
  for (auto _ : state) {
    results.arm(kCalls);
    for (std::int64_t i = 0; i < kCalls; ++i) {
      // The job only posts a second one to the callback queue, giving the same two hops as the
      // engine's queued call.
      jobs.post([&callbacks, &results, i] {
        callbacks.post([&results, i] {
          benchmark::DoNotOptimize(i);
          results.hit();
        });
      });
    }
    results.wait();
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_RawBlockingCalls(benchmark::State& state) {
  BareQueue jobs(1);
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<std::int64_t> answer;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kCalls; ++i) {
      jobs.post([&, i] {
        {
          // The lock is released before the notify, so the woken thread does not have to wait for
          // it.
          std::lock_guard lock(mutex);
          answer = i;
        }
        answered.notify_one();
      });
      std::unique_lock lock(mutex);
      // The predicate covers an answer that came before the wait began, as well as spurious
      // wakeups.
      answered.wait(lock, [&] { return answer.has_value(); });
      benchmark::DoNotOptimize(*answer);
      // Emptied for the next call. Otherwise call 1 would find the 0 left by call 0 and return
      // without waiting.
      answer.reset();
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

// Wall time is measured because much of the work is on other threads. It also adds the
// `/real_time` suffix used by the names in `main`.
BENCHMARK(BM_QueuedCalls)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawQueuedCalls)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingCalls)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBlockingCalls)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vlim::bench::keep_temp_files_in_memory();
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"queued calls with pool callbacks", "BM_QueuedCalls/real_time",
        "BM_RawQueuedCalls/real_time"},
       {"blocking calls", "BM_BlockingCalls/real_time", "BM_RawBlockingCalls/real_time"}});
}
