#pragma once
// Work handed to a thread of the library's own that the process's exit waits
// for. An engine destroyed from one of its own threads is ended by such a
// thread once that thread has returned; a host may then return from main at
// once, and the exit handlers would otherwise run while the teardown still
// delivers results and closes files.

#include <chrono>

#include "engine/src/platform/unique_function.h"

namespace vlim {

// How long an exit waits for the work handed over before it goes on.
inline constexpr std::chrono::seconds kExitWaitsForTeardown{10};

// Runs `work` on a new detached thread. An exit handler, registered at the
// first call (so it runs before every handler registered earlier, the
// host's and the libraries' own), waits until every work handed over has
// ended, at most kExitWaitsForTeardown; it does not wait on an engine's own
// threads, which the work may itself be waiting for. False when no thread
// could start: `work` is then left with the caller, unrun.
bool run_before_exit(UniqueFunction<void()>& work);

}  // namespace vlim
