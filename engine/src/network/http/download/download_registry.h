#pragma once
// The engine's downloads, by unique id: each entry is the control channel of
// one download task, through which a pause or a cancel reaches it. One
// engine transfer at a time per unique id in an engine, as the host's pause
// and cancel name a download by its id; the files themselves are named by
// their owner too, and their owner's DownloadLock keeps the same owner's
// downloads in other engines and processes apart.
//
// An entry stays until its task has finished with its files, also once a
// pause or a cancel has reached it: a start of the id meanwhile waits for
// that end before it touches a file, and a cancel's clear-up waits for it
// too, so what an ending download deletes is never a later one's. A task
// holds its entry through a Lease.
//
// The engine's end reaches every download as an operation too
// (operate_all), and waits, for a bounded time, until every lease is gone
// (wait_idle): so a download ends through its own stop paths, its files
// settled, rather than with its frame destroyed.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/network/http/download/download_operation.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class DownloadRegistry {
 public:
  using Operation = DownloadHandlerOperation;
  using ControlReceiver = OneShotReceiver<Operation>;

  class Lease;

  DownloadRegistry();
  DownloadRegistry(const DownloadRegistry&) = delete;
  DownloadRegistry& operator=(const DownloadRegistry&) = delete;

  // Registers a download by the engine's transfer, in one step with the
  // check: DownloadRequestExist while a download of the id runs or saves
  // what it fetched (its result is still to come), so of two simultaneous
  // starts the second is refused. One that a pause or a cancel has reached
  // is ending: the new registration waits for its end (Lease::earlier_ended).
  [[nodiscard]] Result<Lease> try_register(std::string unique_id);
  // Registers a download by the host's handler in place of any download of
  // the id: a running one sees its channel closed and ends as paused. The
  // host writes none of the engine's files, so this needs no wait to start.
  [[nodiscard]] Lease replace(std::string unique_id);
  // Hands `op` to the running download of the id: false when there is none,
  // or it is ending, or it no longer listens (it is saving its file).
  [[nodiscard]] bool operate(std::string_view unique_id, Operation op);
  // A cancel: handed to the running download of the id (none returned, the
  // download clears up itself), or else a lease under which the caller
  // deletes what downloads of the id left, once the ones still ending have
  // ended (Lease::earlier_ended); a start meanwhile waits for it.
  [[nodiscard]] std::optional<Lease> cancel_or_take(std::string unique_id);
  // Hands `op` to every running download.
  void operate_all(Operation op);
  // Blocks the calling thread until no lease is left, or `at_most` has
  // passed (false then). Not on a thread the leases' tasks need.
  [[nodiscard]] bool wait_idle(std::chrono::milliseconds at_most) const;
  // True while a download of the id runs and takes operations.
  [[nodiscard]] bool contains(std::string_view unique_id) const;
  // Every id with an entry, in order: downloads running or ending, and
  // clear-ups of cancelled ones.
  [[nodiscard]] std::vector<std::string> ids() const;

 private:
  struct Control;
  struct Entry;
  struct State;

  std::shared_ptr<State> state_;
};

// One task's hold on its id. Released by release() or its destructor; until
// then the id's entry is there.
class DownloadRegistry::Lease {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();

  // The receiving end of the download's control channel (once): Pause or
  // Cancel; closed without a value when a host's download took the id.
  [[nodiscard]] ControlReceiver take_control();
  // True when the lease was made behind a download of the id that was
  // still ending.
  [[nodiscard]] bool after_earlier() const noexcept { return earlier_ != nullptr; }
  // Completes once every earlier download of the id has ended, at once when
  // there was none; may be awaited again after a cancellation. The
  // awaitable owns what it waits on.
  [[nodiscard]] boost::asio::awaitable<void> earlier_ended() const;
  // Stops taking operations. Gives the operation that reached the download,
  // which it must end as; or none, and from then on a pause or a cancel no
  // longer reaches it and a start of the id is refused until release.
  [[nodiscard]] std::optional<Operation> settle();
  // What hands `op` to this lease's own download as operate() does, for a
  // stop that comes from outside the host's controls (the end of the
  // download's login): it reaches this download only, also once a later one
  // holds the id. Callable from any thread; it owns what it touches, so it
  // does nothing once the download no longer takes operations or the lease
  // is gone.
  [[nodiscard]] UniqueFunction<void()> stopper(Operation op) const;
  // Removes the entry, if it is still this lease's, and lets a later
  // download of the id go on. Call it once the files are settled and
  // earlier_ended() has completed (a later download waits for this one
  // only), before the result is reported, so that a start from the result
  // finds the id free. A lease dropped sooner, as when the engine stops,
  // lets a later download of the id go at once.
  void release();

 private:
  friend class DownloadRegistry;
  using Ended = OneShotReceiver<std::monostate>;

  Lease(std::shared_ptr<State> state, std::string unique_id, std::shared_ptr<Control> control,
        ControlReceiver control_rx, std::shared_ptr<Ended> earlier,
        OneShotSender<std::monostate> ended);

  std::shared_ptr<State> state_;
  std::string unique_id_;
  std::shared_ptr<Control> control_;
  ControlReceiver control_rx_;
  // The end of the download this one was registered behind.
  std::shared_ptr<Ended> earlier_;
  // Dropped at release: completes the wait of the next download of the id.
  OneShotSender<std::monostate> ended_;
};

// The download folders of one engine that its downloads have swept of what
// stopped processes left there (file_service::sweep_leftovers): each folder
// once, by the first download that claims it. Safe from any thread.
class SweptFolders {
 public:
  // True the first time `folder` is claimed.
  [[nodiscard]] bool claim(std::string_view folder) {
    std::lock_guard lock(mu_);
    return folders_.emplace(folder).second;
  }

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> folders_;  // under mu_
};

}  // namespace vlim
