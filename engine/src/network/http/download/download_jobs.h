#pragma once
// File work of a download on the blocking pool, run to its end even when the
// download is cancelled meanwhile: the cancellation takes effect once the job
// is done. Besides keeping the files consistent (a record write is never cut
// off, nor left to land after the run has ended), this keeps the
// cancellation away from the pool, where Boost 1.81 would rethrow it out of
// the spawned job's frame and end the process.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/src/platform/unique_function.h"

namespace vlim {

namespace asio = boost::asio;

class BlockingPool;

// Runs `job` on `pool`; then ends the caller with
// system_error(operation_aborted) if it was cancelled meanwhile.
asio::awaitable<void> run_file_job(BlockingPool& pool, UniqueFunction<void()> job);

// The same for a job with a value. The value lives in shared state, so a job
// that outlives its caller's frame (runtime destroyed) writes nothing freed.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> file_job(BlockingPool& pool, F fn) {
  auto out = std::make_shared<std::optional<R>>();
  UniqueFunction<void()> job([out, fn = std::move(fn)]() mutable { out->emplace(fn()); });
  co_await run_file_job(pool, std::move(job));
  co_return std::move(**out);
}

}  // namespace vlim
