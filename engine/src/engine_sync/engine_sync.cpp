#include "engine/src/engine_sync/engine_sync.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/dev_log.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/before_exit.h"
#include "engine/src/platform/chan.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/platform/thread_role.h"
#include "engine/src/store/db_agent.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kSyncTarget = "vlim::engine_sync";
constexpr std::size_t kCallbackThreads = 3;

using Job = EngineSync::Job;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

void log_failure(std::string_view what, std::exception_ptr e) noexcept {
  if (!common::dev_log::enabled()) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    common::dev_log::error(kSyncTarget, "Error: {} ended with an exception: {}", what, ex.what());
  } catch (...) {
    common::dev_log::error(kSyncTarget, "Error: {} ended with an unknown exception", what);
  }
}

// The jobs not started yet, in the order they were queued, with one wake-up
// per job for the loop. The jobs themselves wait here rather than in the
// channel, so that an ending engine can take back the ones that never
// started while a job runs.
struct JobQueue {
  std::mutex mutex;
  std::deque<Job> waiting;
  std::optional<ChanSender<bool>> wake;  // none once closed

  // Queues `job`; gives it back when the queue is closed.
  std::optional<Job> push(Job job) {
    std::lock_guard lock(mutex);
    if (!wake) return std::move(job);
    waiting.push_back(std::move(job));
    if (wake->try_send(true)) return std::nullopt;
    // The loop is gone (its thread never started).
    Job back = std::move(waiting.back());
    waiting.pop_back();
    return back;
  }
  // The next job, or none when the teardown took it back.
  std::optional<Job> take() {
    std::lock_guard lock(mutex);
    if (waiting.empty()) return std::nullopt;
    Job job = std::move(waiting.front());
    waiting.pop_front();
    return job;
  }
  // Closes the queue; the loop ends once the running job has. With `drop`,
  // the jobs not started are handed back to be released unrun; otherwise
  // the loop still runs them.
  std::deque<Job> close(bool drop) {
    std::lock_guard lock(mutex);
    wake.reset();
    std::deque<Job> never_started;
    if (drop) never_started.swap(waiting);
    return never_started;
  }
};

// One job at a time, in the order they were queued, each to its end; ends
// when the queue is closed and every wake-up taken. A job that throws is
// written to the developer log; the result callbacks it held go with it
// (EngineDropped).
asio::awaitable<void> job_loop(ChanReceiver<bool> wakes, JobQueue& queue) {
  for (;;) {
    auto next = co_await wakes.receive();
    if (!next) co_return;
    auto taken = queue.take();
    if (!taken) continue;
    Job job = std::move(*taken);
    std::exception_ptr failed;
    try {
      co_await job();
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) log_failure("a job", failed);
  }
}

// Runs `io` on this thread until it is stopped; a handler that throws is
// written to the developer log and the loop goes on.
void drive(asio::io_context& io, std::string_view what) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      log_failure(what, std::current_exception());
    }
  }
}

// Where an engine state that outlives its engine (someone else still holds
// it) spawns tasks: a context that is never run, so nothing reaches the
// runtime that is gone and nothing runs after the engine ended.
asio::any_io_executor runtime_of_ended_engines() {
  static auto* const parked = new asio::io_context(1);
  return parked->get_executor();
}

// One worker per core the process may run on: the cores of the machine
// that its affinity mask leaves out run no worker, and a worker more than
// there are cores only adds hand-overs between sleeping threads.
std::size_t worker_count() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int usable = CPU_COUNT(&allowed);
    if (usable > 0) return static_cast<std::size_t>(usable);
  }
#endif
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace

struct EngineSync::Runner {
  // Closed by the teardown; posts take its lock, so a post racing the
  // teardown either queues before the close or finds it closed.
  JobQueue jobs;
  // The host's upload work of the sends (close_host_work).
  std::shared_ptr<CallGate> host_work = std::make_shared<CallGate>();
  // The host's download progress callbacks, and the results behind them.
  std::shared_ptr<ProgressRelay> progress = std::make_shared<ProgressRelay>();

  std::optional<asio::io_context> job_io;
  std::optional<WorkGuard> job_work;
  std::thread job_thread;

  std::optional<asio::io_context> runtime;
  std::optional<WorkGuard> runtime_work;
  std::vector<std::thread> workers;

  // The logger's thread that calls the host's log listener.
  std::thread::id log_dispatch;

  std::mutex teardown_mutex;
  bool torn_down = false;
  std::atomic<bool> ended{false};
};

EngineSync EngineSync::new_(EngineAsync engine) {
  auto async = std::make_shared<EngineAsync>(std::move(engine));
  auto pool = std::make_shared<CallbackPool>(kCallbackThreads);
  auto runner = std::make_unique<Runner>();
  Runner& r = *runner;
  r.log_dispatch = async->context()->logger->dispatch_thread_id();

  const std::size_t workers = worker_count();
  r.runtime.emplace(static_cast<int>(workers));
  r.runtime_work.emplace(r.runtime->get_executor());
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      r.workers.emplace_back([&r] {
        ScopedThreadRole role(ThreadRole::RuntimeWorker);
        drive(*r.runtime, "a runtime handler");
      });
    } catch (const std::system_error& e) {
      common::dev_log::error(kSyncTarget, "Error: cannot start a runtime worker: {}", e.what());
      break;
    }
  }
  async->context()->set_runtime(r.runtime->get_executor());

  auto [tx, rx] = Chan<bool>::unbounded();
  r.jobs.wake.emplace(std::move(tx));
  r.job_io.emplace(1);
  r.job_work.emplace(r.job_io->get_executor());
  try {
    r.job_thread = std::thread([&r, rx = std::move(rx)]() mutable {
      ScopedThreadRole role(ThreadRole::JobThread);
      asio::co_spawn(*r.job_io, job_loop(std::move(rx), r.jobs), [&r](std::exception_ptr e) {
        if (e) log_failure("the job loop", e);
        r.job_io->stop();
      });
      drive(*r.job_io, "a job handler");
    });
  } catch (const std::system_error& e) {
    // The receiver went with the thread's closure: the queue is closed.
    common::dev_log::error(kSyncTarget, "Error: cannot start the job thread: {}", e.what());
  }
  return EngineSync(std::move(async), std::move(pool), std::move(runner));
}

EngineSync::EngineSync(std::shared_ptr<EngineAsync> async, std::shared_ptr<CallbackPool> pool,
                       std::unique_ptr<Runner> runner) noexcept
    : async_(std::move(async)), pool_(std::move(pool)), runner_(std::move(runner)) {}

EngineSync::EngineSync(EngineSync&&) noexcept = default;

EngineSync::~EngineSync() {
  if (!runner_ || runner_->ended.load()) return;
  if (!on_own_thread()) {
    teardown(*runner_, async_, pool_, QueuedJobs::Run);
    return;
  }
  // This thread is one the teardown waits for: a thread of its own waits
  // instead, once this one has returned, and the process's exit waits for it.
  UniqueFunction<void()> end = [runner = std::move(runner_), async = std::move(async_),
                                pool = std::move(pool_)]() mutable {
    teardown(*runner, async, pool, QueuedJobs::Run);
  };
  if (!run_before_exit(end)) {
    common::dev_log::error(kSyncTarget, "Error: cannot end the engine: no thread could start");
    // Nothing can wait for the threads: they are left to the process, and
    // with them what they use.
    (void)new UniqueFunction<void()>(std::move(end));
  }
}

const std::shared_ptr<EngineContext>& EngineSync::context() const noexcept {
  // Never destroyed: a handle may be asked from a never-stopped pool thread
  // while the process exits.
  static const auto* const none = new std::shared_ptr<EngineContext>;
  return async_ ? async_->context() : *none;
}

void EngineSync::post(Job job) const {
  if (!runner_) return;  // released here: its callbacks complete as dropped
  // Given back, it is released here, outside the queue's lock.
  (void)runner_->jobs.push(std::move(job));
}

bool EngineSync::may_block(std::string_view name) const {
  if (!on_runtime_thread()) return true;
  common::dev_log::error(kSyncTarget, "blocking call refused on an engine thread: {}", name);
  return false;
}

bool EngineSync::on_own_thread() const noexcept {
  if (on_runtime_thread() || current_thread_role() == ThreadRole::BlockingPool) return true;
  if (pool_ && pool_->running_in_this_thread()) return true;
  if (runner_ && runner_->progress->running_in_this_thread()) return true;
  return runner_ && runner_->log_dispatch != std::thread::id() &&
         runner_->log_dispatch == std::this_thread::get_id();
}

Result<void> EngineSync::shutdown(QueuedJobs queued) {
  if (!runner_) return {};
  if (on_own_thread()) {
    common::dev_log::error(kSyncTarget, "engine teardown refused on an engine thread");
    return std::unexpected(EngineError::NotSupportedYet);
  }
  teardown(*runner_, async_, pool_, queued);
  return {};
}

void EngineSync::drop_queued_jobs() {
  // Released outside the queue's lock.
  if (runner_) (void)runner_->jobs.close(true);
}

void EngineSync::close_host_work() {
  if (runner_) runner_->host_work->close();
}

std::shared_ptr<CallGate> EngineSync::host_work() const {
  return runner_ ? runner_->host_work : nullptr;
}

std::shared_ptr<ProgressRelay::Lane> EngineSync::progress_lane() const {
  return runner_ ? runner_->progress->lane() : nullptr;
}

void EngineSync::teardown(Runner& r, std::shared_ptr<EngineAsync>& async,
                          const std::shared_ptr<CallbackPool>& pool, QueuedJobs queued) {
  std::lock_guard once(r.teardown_mutex);
  if (r.torn_down) return;
  r.torn_down = true;
  // What is still under way ends with the engine: no upload of the host's
  // starts any more.
  r.host_work->close();
  std::shared_ptr<EngineContext> engine = async ? async->context() : nullptr;
  // The engine ends with the logins' files: their statements under way (a
  // page being stored) are cut and rolled back rather than waited for, by
  // the running job or by the pool's join below, and what they answer is
  // the engine's end. With the queued jobs kept, they run first and see a
  // running engine.
  const auto end_files = [&engine] {
    if (!engine) return;
    engine->connect_context().mark_ending();
    engine->db_agent().end_files_now();
  };
  if (queued == QueuedJobs::Drop) end_files();
  // Released now, outside the queue's lock, while a job may still run: the
  // callbacks of the jobs that never started complete as dropped at once.
  (void)r.jobs.close(queued == QueuedJobs::Drop);
  // The loop ends the running job (and, unless they were dropped, runs what
  // is queued), then stops the job thread's context.
  if (r.job_thread.joinable()) r.job_thread.join();
  // The queued jobs saw a running engine; the tasks still under way end with it.
  end_files();
  // The downloads end through their own stops while the runtime still runs:
  // each settles its files (what a pause keeps stays, the rest goes) and is
  // told EngineDropped, rather than having its frame destroyed over files
  // that nothing would take. No download waits for the host (its progress
  // calls run on the relay's thread), so each ends within the bound; one
  // that does not is destroyed with the rest. The relay then has what is
  // left of the bound to deliver what is queued: a progress callback that
  // holds it past that is left running, its thread to end once it returns.
  if (engine) {
    const auto bound = engine->timeouts.download_end;
    const auto start = std::chrono::steady_clock::now();
    (void)engine->message_context.end_downloads(bound);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    (void)r.progress->close(std::max(bound - spent, std::chrono::milliseconds(0)));
  } else {
    (void)r.progress->close(std::chrono::milliseconds(0));
  }
  r.runtime_work.reset();
  r.runtime->stop();
  for (auto& t : r.workers) t.join();
  r.workers.clear();
  // Statements under way end and report to the stopped runtime, which
  // must still exist to take the report. Jobs handed to the pool later
  // never run.
  if (engine) {
    asio::query(engine->blocking().executor(), asio::execution::context).join();
    engine->set_runtime(runtime_of_ended_engines());
  }
  // The engine state goes now when no task holds it, and with it the
  // logger's dispatch thread, after the records it has queued: its link
  // keeps timers and sockets of the runtime, which must still exist when
  // they are destroyed. No engine thread is left that could read the handle
  // meanwhile.
  engine.reset();
  async.reset();
  // Destroys every task still waiting, runtime first: a job may still wait
  // for a task, never a task for a job. Result callbacks the tasks held
  // are handed to the pool as dropped; a state that tasks still held goes
  // with the last of them, while the runtime shuts its services down.
  r.runtime.reset();
  r.job_work.reset();
  r.job_io.reset();
  if (pool) pool->join();
  r.ended.store(true);
}

}  // namespace vlim
