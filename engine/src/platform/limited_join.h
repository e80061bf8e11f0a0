#pragma once
// join_limited: a list of operations run as one, with at most N in flight.
//
// Tasks start in index order, at most `limit` at once, on one strand of the
// caller's executor: no two of them run at the same time, so what they share
// (a progress counter) needs no lock, and whatever a task's operations call
// back on its executor runs on that strand too. The first failure stops the
// join: no further task starts, `on_stop` runs on the strand, the running
// tasks are cancelled, and the join waits until each of them has ended.
// Cancelling the join does the same and then throws operation_aborted like
// any cancelled awaitable. No task outlives the join.

#include <cstddef>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/platform/unique_function.h"

namespace vlim {

// Makes the task's awaitable when its turn comes. It reports success with
// true and keeps its own result or error; false or an exception is a failure.
// The awaitable must own what it uses (a coroutine taking its state as
// parameters), since the function object may go before it ends.
using JoinTask = UniqueFunction<boost::asio::awaitable<bool>()>;

struct JoinOutcome {
  std::optional<std::size_t> failed;  // index of the first task that failed
  std::exception_ptr error;           // what it threw, when it failed by throwing
};

boost::asio::awaitable<JoinOutcome> join_limited(std::vector<JoinTask> tasks, std::size_t limit,
                                                 UniqueFunction<void()> on_stop = {});

}  // namespace vlim
