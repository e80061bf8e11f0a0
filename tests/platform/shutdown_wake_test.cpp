#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/async_rwlock.h"
#include "engine/src/platform/chan.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/race.h"
#include "engine/src/platform/thread_role.h"
#include "tests/platform/async_test_util.h"

namespace vlim {
namespace {

// A value whose moved-from husks are slow to drop off the runtime's threads:
// the thread that woke the coroutine is still inside the wake-up, with the
// value already handed over, while the coroutine finishes and the runtime
// goes away.
struct SlowToDrop {
  bool moved_from = false;
  SlowToDrop() = default;
  SlowToDrop(SlowToDrop&& o) noexcept { o.moved_from = true; }
  SlowToDrop& operator=(SlowToDrop&& o) noexcept {
    o.moved_from = true;
    return *this;
  }
  ~SlowToDrop() {
    if (moved_from && !on_runtime_thread())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

// A host thread wakes a coroutine just as its runtime goes away, either right
// after the woken coroutine finished or while it still waits. The wake-up must
// never touch the destroyed io_context (the sanitizers check).
TEST(Shutdown, HostThreadWakingAWaiterWhileTheRuntimeGoesAway) {
  struct Waiting {
    asio::awaitable<void> wait;
    std::function<void()> wake;
  };
  using Setup = std::function<Waiting()>;
  const std::pair<const char*, Setup> cases[] = {
      {"one-shot send",
       [] {
         auto [tx, rx] = make_one_shot<SlowToDrop>();
         return Waiting{[](OneShotReceiver<SlowToDrop> rx) -> asio::awaitable<void> {
                          (void)co_await rx.async_receive();
                        }(std::move(rx)),
                        [tx = std::make_shared<OneShotSender<SlowToDrop>>(std::move(tx))] {
                          (void)tx->send(SlowToDrop{});
                        }};
       }},
      {"time-limited one-shot receive",
       [] {
         auto [tx, rx] = make_one_shot<SlowToDrop>();
         return Waiting{[](OneShotReceiver<SlowToDrop> rx) -> asio::awaitable<void> {
                          auto receive = rx.async_receive(asio::deferred);
                          (void)co_await with_timeout(std::move(receive), std::chrono::hours(1));
                        }(std::move(rx)),
                        [tx = std::make_shared<OneShotSender<SlowToDrop>>(std::move(tx))] {
                          (void)tx->send(SlowToDrop{});
                        }};
       }},
      {"channel send",
       [] {
         auto [tx, rx] = Chan<SlowToDrop>::unbounded();
         return Waiting{[](Chan<SlowToDrop>::Receiver rx) -> asio::awaitable<void> {
                          (void)co_await rx.receive();
                        }(std::move(rx)),
                        [tx = std::move(tx)]() mutable { (void)tx.try_send(SlowToDrop{}); }};
       }},
      {"lock release",
       [] {
         auto mutex = std::make_shared<AsyncMutex<int>>(0);
         auto held = std::make_shared<std::optional<AsyncMutexGuard<int>>>(mutex->try_lock());
         return Waiting{[](std::shared_ptr<AsyncMutex<int>> m) -> asio::awaitable<void> {
                          auto g = co_await m->lock();
                        }(mutex),
                        [held] { held->reset(); }};
       }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    for (int round = 0; round < 40; ++round) {
      auto [wait, wake] = setup();
      std::thread host;
      {
        testing::Runtime rt(1);
        auto done = rt.start(std::move(wait));
        host = std::thread(wake);
        // Every other round the runtime goes as soon as the coroutine is done.
        if (round % 2 == 0) done.get();
      }
      host.join();
    }
  }
}

}  // namespace
}  // namespace vlim
