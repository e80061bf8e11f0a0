// The database task: one serial coroutine per open database that runs the
// jobs handed in, in order, until close() cuts it short.

#include <atomic>
#include <mutex>

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/dev_log.h"
#include "common/stack_capture.h"
#include "engine/src/platform/chan.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/race.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/store/db_agent.h"

namespace vlim {

namespace {

constexpr std::string_view kDbThreadTarget = "vlim::store::db_agent";
constexpr std::size_t kQueueCapacity = 10;

void thread_error() {
  if (common::dev_log::enabled()) {
    common::dev_log::error(kDbThreadTarget, "Error: {}, {}",
                           DbError::of(DbError::Kind::DatabaseThreadError).debug(),
                           common::capture_stack());
  }
}

using StopSender = OneShotSender<std::monostate>;
using StopSlot = AsyncRwLock<std::optional<StopSender>>;

// Runs the job apart from the task, so that a stop leaves it running: what it
// already handed to the blocking pool cannot be called back, and cancelling
// it there ended the process. `done` goes when the job has ended.
asio::awaitable<void> run_apart(UniqueFunction<asio::awaitable<void>()> run,
                                OneShotSender<std::monostate> done) {
  co_await run();
  (void)done.send(std::monostate{});
}

// `stop` is this task's own: a task of an earlier generation that still
// takes a job after close() writes its own slot, never the slot of the task
// that replaced it.
asio::awaitable<void> db_task(ChanReceiver<DbThread::Job> rx, std::shared_ptr<StopSlot> stop,
                              std::shared_ptr<std::atomic<bool>> stopped) {
  common::dev_log::info(kDbThreadTarget, "db thread start");
  const auto ex = co_await asio::this_coro::executor;
  while (!stopped->load()) {
    auto job = co_await rx.receive();
    // A job taken after close() is dropped with the rest of the queue.
    if (!job || stopped->load()) break;
    auto [stop_tx, stop_rx] = make_one_shot<std::monostate>();
    {
      auto slot = co_await stop->write();
      *slot = std::move(stop_tx);
    }
    if (stopped->load()) break;
    auto [done_tx, done_rx] = make_one_shot<std::monostate>();
    spawn(ex, run_apart(std::move(job->run), std::move(done_tx)), "db job");
    auto raced =
        co_await race(done_rx.async_receive(asio::deferred), stop_rx.async_receive(asio::deferred));
    if (raced.first != 0) {
      job->abandon();
      break;
    }
  }
  common::dev_log::info(kDbThreadTarget, "db thread end");
}

// The submitter's answer, taken once: by the job that finished or by the
// stop that came first.
template <class T>
class Answer {
 public:
  explicit Answer(OneShotSender<DbResult<T>> tx) : tx_(std::move(tx)) {}
  OneShotSender<DbResult<T>> take() {
    std::lock_guard lock(mutex_);
    return std::move(tx_);
  }

 private:
  std::mutex mutex_;
  OneShotSender<DbResult<T>> tx_;
};

template <class T>
asio::awaitable<void> run_and_answer(UniqueFunction<asio::awaitable<DbResult<T>>()> job,
                                     std::shared_ptr<Answer<T>> answer) {
  auto result = co_await job();
  // An abandoned job's value (an opened database among them) is dropped here.
  auto tx = answer->take();
  if (!tx || !tx.send(std::move(result))) {
    common::dev_log::error(kDbThreadTarget, "submit_task send result failed ");
  }
}

}  // namespace

struct DbThread::State {
  struct Task {
    ChanSender<Job> sender;
    std::shared_ptr<std::atomic<bool>> stopped;
    std::shared_ptr<StopSlot> stop;
  };
  AsyncRwLock<std::optional<Task>> task_sender;
};

DbThread::DbThread() : state_(std::make_shared<State>()) {}
DbThread::~DbThread() = default;

asio::awaitable<bool> DbThread::hand_in(Job job) {
  auto state = state_;
  std::optional<ChanSender<Job>> sender;
  {
    auto task = co_await state->task_sender.read();
    if (*task && !(*task)->sender.is_closed()) sender = (*task)->sender;
  }
  if (!sender) {
    auto task = co_await state->task_sender.write();
    if (!*task || (*task)->sender.is_closed()) {
      auto [tx, rx] = Chan<Job>::bounded(kQueueCapacity);
      auto stopped = std::make_shared<std::atomic<bool>>(false);
      auto stop = std::make_shared<StopSlot>();
      spawn(co_await asio::this_coro::executor, db_task(std::move(rx), stop, stopped), "db task");
      *task = State::Task{std::move(tx), std::move(stopped), std::move(stop)};
    }
    sender = (*task)->sender;
  }
  auto sent = co_await sender->send(std::move(job));
  if (!sent) {
    thread_error();
    co_return false;
  }
  co_return true;
}

template <class T>
asio::awaitable<DbResult<T>> DbThread::submit(UniqueFunction<asio::awaitable<DbResult<T>>()> job) {
  auto [tx, rx] = make_one_shot<DbResult<T>>();
  Job wrapped;
  {
    // Held by the job alone: a job dropped unrun closes the answer.
    auto answer = std::make_shared<Answer<T>>(std::move(tx));
    wrapped.abandon = [answer] { (void)answer->take(); };
    wrapped.run = [job = std::move(job), answer = std::move(answer)]() mutable {
      return run_and_answer<T>(std::move(job), std::move(answer));
    };
  }
  if (!co_await hand_in(std::move(wrapped))) {
    co_return std::unexpected(DbError::of(DbError::Kind::DatabaseThreadError));
  }
  auto answered = co_await rx.async_receive();
  if (!answered) {
    thread_error();
    co_return std::unexpected(DbError::of(DbError::Kind::DatabaseThreadError));
  }
  co_return std::move(*answered);
}

asio::awaitable<void> DbThread::close() {
  auto state = state_;
  std::shared_ptr<StopSlot> slot;
  {
    auto task = co_await state->task_sender.write();
    if (*task) {
      (*task)->stopped->store(true);
      slot = (*task)->stop;
    }
    task->reset();  // the task ends once no submitter holds a copy
  }
  if (!slot) co_return;
  std::optional<StopSender> stop;
  {
    auto held = co_await slot->write();
    stop = std::move(*held);
    held->reset();
  }
  if (stop) (void)stop->send(std::monostate{});
}

template asio::awaitable<DbResult<DbSqlite>> DbThread::submit(
    UniqueFunction<asio::awaitable<DbResult<DbSqlite>>()>);
template asio::awaitable<DbResult<void>> DbThread::submit(
    UniqueFunction<asio::awaitable<DbResult<void>>()>);

}  // namespace vlim
