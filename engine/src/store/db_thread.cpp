// The database task: one serial coroutine per open database that runs the
// jobs handed in, in order, until close() cuts it short.

#include <atomic>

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

asio::awaitable<void> db_task(ChanReceiver<DbThread::Job> rx, std::shared_ptr<StopSlot> stop,
                              std::shared_ptr<std::atomic<bool>> stopped) {
  common::dev_log::info(kDbThreadTarget, "db thread start");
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
    auto run = std::move(*job);
    auto running = run();
    auto stopping = stop_rx.async_receive(asio::deferred);
    co_await race(std::move(running), std::move(stopping));
  }
  common::dev_log::info(kDbThreadTarget, "db thread end");
}

template <class T>
asio::awaitable<void> run_and_answer(UniqueFunction<asio::awaitable<DbResult<T>>()> job,
                                     OneShotSender<DbResult<T>> answer) {
  auto result = co_await job();
  if (!answer.send(std::move(result))) {
    common::dev_log::error(kDbThreadTarget, "submit_task send result failed ");
  }
}

}  // namespace

struct DbThread::State {
  struct Task {
    ChanSender<Job> sender;
    std::shared_ptr<std::atomic<bool>> stopped;
  };
  AsyncRwLock<std::optional<Task>> task_sender;
  std::shared_ptr<StopSlot> stop_signal = std::make_shared<StopSlot>();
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
      spawn(co_await asio::this_coro::executor, db_task(std::move(rx), state->stop_signal, stopped),
            "db task");
      *task = State::Task{std::move(tx), std::move(stopped)};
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
  Job wrapped = [job = std::move(job), tx = std::move(tx)]() mutable {
    return run_and_answer<T>(std::move(job), std::move(tx));
  };
  if (!co_await hand_in(std::move(wrapped))) {
    co_return std::unexpected(DbError::of(DbError::Kind::DatabaseThreadError));
  }
  auto answer = co_await rx.async_receive();
  if (!answer) {
    thread_error();
    co_return std::unexpected(DbError::of(DbError::Kind::DatabaseThreadError));
  }
  co_return std::move(*answer);
}

asio::awaitable<void> DbThread::close() {
  auto state = state_;
  {
    auto task = co_await state->task_sender.write();
    if (*task) (*task)->stopped->store(true);
    task->reset();  // the task ends once no submitter holds a copy
  }
  std::optional<StopSender> stop;
  {
    auto slot = co_await state->stop_signal->write();
    stop = std::move(*slot);
    slot->reset();
  }
  if (stop) (void)stop->send(std::monostate{});
}

template asio::awaitable<DbResult<DbSqlite>> DbThread::submit(
    UniqueFunction<asio::awaitable<DbResult<DbSqlite>>()>);
template asio::awaitable<DbResult<void>> DbThread::submit(
    UniqueFunction<asio::awaitable<DbResult<void>>()>);

}  // namespace vlim
