// The relay of the host's download progress calls: in order on its own
// thread, each download's result after its progress, and an end bounded in
// time whatever a call does.

#include "engine/src/engine_sync/progress_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlim {
namespace {

using namespace std::chrono_literals;

// What ran, in order, and a gate that holds the call that waits on it.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  bool open = false;
  bool waiting = false;

  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  // A call held until let_go(), at most 10 s.
  void hold(std::string call) {
    std::unique_lock lock(mutex);
    waiting = true;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return open; });
    waiting = false;
    calls.push_back(std::move(call));
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, done);
  }
  std::vector<std::string> list() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// A lane's progress calls run in order off the posting thread, its result
// after them and none of its calls after that; a lane with nothing queued
// or running hands its result on at once, on the ending thread, even while
// another lane's call holds the relay.
TEST(ProgressRelay, ALanesResultComesAfterItsProgressAndNoneAfterIt) {
  ProgressRelay relay;
  Seen seen;
  auto a = relay.lane();
  auto b = relay.lane();
  a->progress([&] { seen.hold("a0"); });
  ASSERT_TRUE(seen.wait([&] { return seen.waiting; }));
  for (int p = 1; p <= 3; ++p) a->progress([&, p] { seen.add("a" + std::to_string(p)); });
  a->end([&] { seen.add("a-result"); });
  a->progress([&] { seen.add("a-late"); });
  b->end([&] { seen.add("b-result"); });
  EXPECT_EQ(seen.list(), std::vector<std::string>{"b-result"});
  EXPECT_EQ(seen.threads.front(), std::this_thread::get_id());

  seen.let_go();
  ASSERT_TRUE(seen.wait([&] { return seen.calls.size() == 6; }));
  EXPECT_EQ(seen.list(),
            (std::vector<std::string>{"b-result", "a0", "a1", "a2", "a3", "a-result"}));
  EXPECT_NE(seen.threads.back(), std::this_thread::get_id());
  EXPECT_TRUE(relay.close(5s));
  EXPECT_EQ(seen.list().size(), 6u) << "a call after its lane's result";
}

// Closed while a call holds the relay: close returns at its bound, hands
// on the results queued behind the call from the closing thread and drops
// the progress calls; once the held call returns nothing else runs, and a
// lane's calls after the close are dropped, its result handed on at once.
// Within the bound, close waits for the held call and what is queued.
TEST(ProgressRelay, CloseEndsWithinItsBoundWhateverACallDoes) {
  for (const bool past_bound : {true, false}) {
    SCOPED_TRACE(past_bound ? "held past the bound" : "held within it");
    auto relay = std::make_unique<ProgressRelay>();
    Seen seen;
    auto a = relay->lane();
    auto b = relay->lane();
    a->progress([&] { seen.hold("a0"); });
    ASSERT_TRUE(seen.wait([&] { return seen.waiting; }));
    b->progress([&] { seen.add("b0"); });
    b->end([&] { seen.add("b-result"); });
    a->progress([&] { seen.add("a1"); });
    std::thread letting_go;
    if (!past_bound) {
      letting_go = std::thread([&] {
        std::this_thread::sleep_for(50ms);
        seen.let_go();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    const bool drained = relay->close(past_bound ? 200ms : 10s);
    const auto took = std::chrono::steady_clock::now() - start;
    if (letting_go.joinable()) letting_go.join();
    EXPECT_EQ(drained, !past_bound);
    if (past_bound) {
      EXPECT_GE(took, 200ms);
      EXPECT_LT(took, 5s);
      EXPECT_EQ(seen.list(), std::vector<std::string>{"b-result"});
      EXPECT_EQ(seen.threads.front(), std::this_thread::get_id());
      a->progress([&] { seen.add("a-after-close"); });
      a->end([&] { seen.add("a-result"); });
      EXPECT_EQ(seen.list(), (std::vector<std::string>{"b-result", "a-result"}));
      relay.reset();
      seen.let_go();
      ASSERT_TRUE(seen.wait([&] { return !seen.waiting && seen.calls.size() == 3; }));
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(seen.list(), (std::vector<std::string>{"b-result", "a-result", "a0"}));
    } else {
      EXPECT_EQ(seen.list(), (std::vector<std::string>{"a0", "b0", "b-result", "a1"}));
    }
  }
}

}  // namespace
}  // namespace vlim
