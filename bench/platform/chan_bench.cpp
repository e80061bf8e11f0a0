// Channel hand-off throughput: one producer, one consumer, on a two-thread
// runtime, against the plain baseline of a std::mutex + std::deque queue with
// a condition variable between two threads.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/ratio.h"
#include "bench/support/two_threads.h"
#include "engine/src/platform/chan.h"

namespace {

namespace asio = boost::asio;
// The values 0 to 99,999 add up to 4,999,950,000, which does not fit in 32 bits; hence the 64-bit
// sums.
constexpr std::int64_t kItems = 100'000;

using vlim::bench::TwoThreads;

// The capacity argument is read only when `bounded` is true, because the unbounded benchmark is
// registered without one.
void run_chan(benchmark::State& state, bool bounded) {
  TwoThreads rt;
  for (auto _ : state) {
    // A new channel for each iteration, as the consumer stops only when its channel has ended.
    auto [tx, rx] =
        bounded ? vlim::Chan<std::int64_t>::bounded(static_cast<std::size_t>(state.range(0)))
                : vlim::Chan<std::int64_t>::unbounded();
    // The sender is moved into the coroutine and destroyed with it. That ends the channel, and
    // with it the consumer's loop.
    asio::co_spawn(
        rt.io(),
        [](vlim::Chan<std::int64_t>::Sender tx) -> asio::awaitable<void> {
          for (std::int64_t i = 0; i < kItems; ++i) (void)co_await tx.send(i);
        }(std::move(tx)),
        asio::detached);
    // get() holds the benchmark thread until the consumer has drained the channel, so an iteration
    // covers the whole hand-off.
    auto sum = asio::co_spawn(
                   rt.io(),
                   [](vlim::Chan<std::int64_t>::Receiver rx) -> asio::awaitable<std::int64_t> {
                     std::int64_t sum = 0;
                     while (auto v = co_await rx.receive()) sum += *v;
                     co_return sum;
                   }(std::move(rx)),
                   asio::use_future)
                   .get();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_ChanBounded(benchmark::State& state) {
  run_chan(state, true);
}
void BM_ChanUnbounded(benchmark::State& state) {
  run_chan(state, false);
}

// The raw baseline: the same hand-off through a locked deque.
void BM_MutexDeque(benchmark::State& state) {
  // Queue, flag and producer thread are new in each iteration, so starting and joining the thread
  // is part of the measured time.
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::int64_t> q;
    bool done = false;
    std::thread producer([&] {
      for (std::int64_t i = 0; i < kItems; ++i) {
        {
          std::lock_guard lock(mu);
          q.push_back(i);
        }
        // Called after the lock is released, so the woken consumer does not run straight into a
        // held mutex.
        cv.notify_one();
      }
      std::lock_guard lock(mu);
      // Set under the lock; otherwise the change could fall between the consumer's check and its
      // sleep, and the wake-up would be lost.
      done = true;
      cv.notify_one();
    });
    std::int64_t sum = 0;
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !q.empty() || done; });
      // The wait ends with an empty queue only when `done` is set, so items still queued at that
      // point are summed first.
      if (q.empty()) break;
      sum += q.front();
      q.pop_front();
    }
    // The producer uses these locals by reference and may still be in its last notify, so it must
    // end before they are destroyed.
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// Each Arg is a channel capacity and shows up in the name, as in "BM_ChanBounded/32/real_time",
// which main refers to.
BENCHMARK(BM_ChanBounded)->Arg(32)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChanUnbounded)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexDeque)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vlim::bench::run_with_ratios(
      argc, argv,
      {{"chan bounded(32) hand-off", "BM_ChanBounded/32/real_time", "BM_MutexDeque/real_time"},
       {"chan bounded(1024) hand-off", "BM_ChanBounded/1024/real_time", "BM_MutexDeque/real_time"},
       {"chan unbounded hand-off", "BM_ChanUnbounded/real_time", "BM_MutexDeque/real_time"}});
}
