#pragma once
// The thread that calls the host's download progress callbacks, so that no
// download, and no thread the engine joins, ever waits inside one. Each
// download has a lane: its progress calls run on the relay thread one at a
// time, in the order they were posted (all lanes share one queue), and its
// result is handed on (to the callback pool) only once its progress calls
// posted before have returned; none of its progress calls starts after
// that. A callback that does not return holds the relay thread, so the
// progress calls and the results queued behind it wait, but no download.
//
// close() ends the relay within a bound: what is queued still runs until
// then; past it, results queued are handed on from the closing thread,
// progress calls queued are dropped, and a call still running keeps the
// relay thread, which the relay leaves to end by itself once that call
// returns (it owns what it touches and calls nothing more). Safe from any
// thread; the thread starts at the first post.

#include <chrono>
#include <memory>

#include "engine/src/platform/unique_function.h"

namespace vlim {

class ProgressRelay {
 public:
  class Lane;

  ProgressRelay();
  // Closes with no time left (close(0)).
  ~ProgressRelay();
  ProgressRelay(const ProgressRelay&) = delete;
  ProgressRelay& operator=(const ProgressRelay&) = delete;

  // A lane for one download.
  [[nodiscard]] std::shared_ptr<Lane> lane();

  // No call starts from now on but those queued, for at most `at_most`;
  // then results still queued are handed on here and progress calls
  // dropped. Returns once the relay thread has ended or, when a call holds
  // it past the bound, left it. Not on the relay thread (there it only
  // closes and returns). True when nothing was left running.
  bool close(std::chrono::milliseconds at_most);

  // True on this relay's thread.
  [[nodiscard]] bool running_in_this_thread() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One download's calls. Safe from any thread.
class ProgressRelay::Lane : public std::enable_shared_from_this<Lane> {
 public:
  // Queues a progress call; dropped once the lane has ended or the relay
  // has closed.
  void progress(UniqueFunction<void()> call);
  // Ends the lane with its result: `result` runs on the relay thread after
  // the lane's queued calls, or at once on this thread when none is queued
  // or running. Once the relay has closed it runs here too. Once only;
  // later progress calls are dropped.
  void end(UniqueFunction<void()> result);

 private:
  friend class ProgressRelay;
  friend struct ProgressRelay::State;
  explicit Lane(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  // Calls of this lane queued or running; under the state's lock.
  std::size_t pending_ = 0;
  bool ended_ = false;  // under the state's lock
};

}  // namespace vlim
