// The ping worker's task. One timer serves both waits of the schedule: the
// next ping's deadline, or, while a ping waits for its answer, the end of the
// pong wait. A command cuts either wait short, which also abandons a pong
// wait in progress without counting a miss.
//
// The answer reaches the worker only when the package loop gets to it, after
// every package before it was handled; a burst of pushes with a slow host
// can hold it back longer than the pong wait. So a pong wait that runs out
// first asks whether the link took any package from its socket since the
// ping: if it did, the link is alive and no miss is counted.
#include <chrono>
#include <optional>

#include <boost/asio/deferred.hpp>

#include "engine/src/cmp/cmp_agent.h"
#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/cmp/ping_agent.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/race.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

void ping_log(const EngineContext& engine, std::string_view text) {
  log_description(engine, LogLevel::Debug, "P-ping-S", text);
}

// The login of the live link: its files are the ones the link's pongs are
// written to; none when the link has no login yet or is unbound.
asio::awaitable<std::shared_ptr<UserLogin>> link_login(EngineContext& engine) {
  std::shared_ptr<CmpAgent> agent;
  {
    auto link = co_await engine.connect_context().connection_context();
    if (link->has_value()) agent = (*link)->cmp_agent();
  }
  if (!agent) co_return nullptr;
  auto login = agent->tables()->login();
  if (!login.bound) co_return co_await engine.db_agent().login();
  co_return std::move(login.login);
}

// Whether the live link took a package from its socket at or after `since`.
asio::awaitable<bool> link_read_since(EngineContext& engine, Clock::time_point since) {
  std::shared_ptr<CmpAgent> agent;
  {
    auto link = co_await engine.connect_context().connection_context();
    if (link->has_value()) agent = (*link)->cmp_agent();
  }
  co_return agent && agent->tables()->last_package_read() >= since;
}

class PingWorker {
 public:
  explicit PingWorker(std::shared_ptr<EngineContext> engine)
      : engine_(std::move(engine)), timeouts_(engine_->timeouts) {}

  asio::awaitable<void> run(ChanReceiver<PingCmd> commands);

 private:
  [[nodiscard]] Millis period() const {
    switch (mode_) {
      case PingMode::Idle: return timeouts_.ping_idle_interval;
      case PingMode::Active: return timeouts_.ping_active_interval;
      case PingMode::Stable: return timeouts_.ping_stable_interval;
      case PingMode::Adaptive:
        return stage_ < timeouts_.ping_stage_intervals.size()
                   ? timeouts_.ping_stage_intervals[stage_]
                   : timeouts_.ping_stable_interval;
    }
    return timeouts_.ping_idle_interval;
  }
  // A new schedule of the current period: its first ping at once, or one
  // period from now when its first tick counts as taken.
  void new_ticker(bool first_tick_taken) {
    next_ping_ = Clock::now() + (first_tick_taken ? period() : Millis{0});
  }
  // A ping was sent at least one period ago: the next one goes out at once.
  void staleness_test() {
    if (last_ping_ && Clock::now() - *last_ping_ >= period()) new_ticker(false);
  }

  void tran_ping_mode(PingMode mode) {
    log_fields(*engine_, LogLevel::Debug, "P-ping-S", "from_mode|to_mode",
               {to_string(mode_), to_string(mode)});
    mode_ = mode;
    if (mode == PingMode::Adaptive) stage_ = 0;
  }
  void tran_stage_mode(bool background) {
    if (background == in_background_) return;
    in_background_ = background;
    tran_ping_mode(background ? PingMode::Adaptive : PingMode::Active);
  }

  asio::awaitable<void> start_timing();
  asio::awaitable<void> ping_timeout();
  asio::awaitable<void> ping_responded();
  asio::awaitable<void> handle(PingCmd command);

  std::shared_ptr<EngineContext> engine_;
  const Timeouts& timeouts_;
  std::optional<Clock::time_point> last_ping_;
  std::size_t stage_ = 0;
  int missed_ = 0;
  bool in_background_ = false;
  PingMode mode_ = PingMode::Idle;
  Clock::time_point next_ping_;
  std::optional<Clock::time_point> pong_deadline_;  // while a ping waits for its answer
};

constexpr int kMissedLimit = 2;

// The next command, or TimedOut after `wait`. The receive is a named local:
// g++ 12 mishandles a temporary operation inside the awaited expression.
asio::awaitable<RecvResult<PingCmd>> receive_within(ChanReceiver<PingCmd>& commands, Millis wait) {
  auto receive = commands.async_receive(asio::deferred);
  co_return co_await with_timeout(std::move(receive), wait);
}

asio::awaitable<void> PingWorker::start_timing() {
  ping_log(*engine_, "will send a ping packet now...");
  last_ping_ = Clock::now();
  // Without a live link nothing is sent; the wait still counts.
  co_await engine_->send_ping();
  pong_deadline_ = Clock::now() + timeouts_.pong;
}

asio::awaitable<void> PingWorker::ping_timeout() {
  ++missed_;
  if (missed_ < kMissedLimit) co_return;
  log_fields(*engine_, LogLevel::Debug, "P-ping-S", "ping_timeout|info",
             {missed_, "will disconnect and reconnect"});
  // Idle is always accepted; it releases the link, which ends this worker
  // at its next wait for a command.
  const auto idle = co_await engine_->set_connection_status(ConnectionStatus::idle());
  if (idle) co_await engine_->reconnect();
}

asio::awaitable<void> PingWorker::ping_responded() {
  ping_log(*engine_, "received a pong packet");
  if (last_ping_ && Clock::now() - *last_ping_ < timeouts_.ping_active_interval) missed_ = 0;
  const std::int64_t now_ms = engine_->env().clock().now_ms();
  // The pong time belongs to the link's login: once that has ended (or
  // before it begins) it goes into no file; a closed store reports itself.
  if (auto login = co_await link_login(*engine_)) {
    (void)co_await engine_->user_store().of(login).set_connection_last_pong_time(
        now_ms - engine_->env().delta_time());
  }
  if (mode_ == PingMode::Adaptive && ++stage_ >= timeouts_.ping_stage_intervals.size()) {
    tran_ping_mode(PingMode::Stable);
  }
}

asio::awaitable<void> PingWorker::handle(PingCmd command) {
  log_fields(*engine_, LogLevel::Debug, "P-ping-S", "ping recv", {to_string(command)});
  const PingMode before = mode_;
  switch (command) {
    case PingCmd::Connected:
      tran_ping_mode(in_background_ ? PingMode::Adaptive : PingMode::Active);
      break;
    case PingCmd::EnterForeground: tran_stage_mode(false); break;
    case PingCmd::EnterBackground: tran_stage_mode(true); break;
    case PingCmd::PingSuccess: co_await ping_responded(); break;
  }
  if (mode_ != before && mode_ == PingMode::Adaptive) {
    new_ticker(false);
    co_return;
  }
  // A new schedule where the mode changed, or where the stage may have.
  if (mode_ != before || mode_ == PingMode::Adaptive) new_ticker(true);
  staleness_test();
}

asio::awaitable<void> PingWorker::run(ChanReceiver<PingCmd> commands) {
  new_ticker(true);
  ping_log(*engine_, "loop_ping_recv() start!");
  while (true) {
    if (!pong_deadline_) {
      log_fields(*engine_, LogLevel::Debug, "P-ping-S", "interval|info",
                 {static_cast<std::int64_t>(
                      std::chrono::duration_cast<std::chrono::seconds>(period()).count()),
                  "interval for send the next ping"});
    }
    const auto deadline = pong_deadline_ ? *pong_deadline_ : next_ping_;
    const auto wait = std::chrono::duration_cast<Millis>(
        std::max(deadline - Clock::now(), Clock::duration::zero()));
    auto command = co_await receive_within(commands, wait);
    if (!command && command.error() == WaitError::TimedOut) {
      if (pong_deadline_) {
        pong_deadline_.reset();
        if (last_ping_ && co_await link_read_since(*engine_, *last_ping_)) {
          // Alive but busy: the answer is on its way; the schedule goes on.
          missed_ = 0;
          continue;
        }
        ping_log(*engine_, "ping timeout ");
        co_await ping_timeout();
        new_ticker(false);
      } else {
        // The tick is taken: the schedule moves one period on.
        next_ping_ += period();
        co_await start_timing();
      }
      continue;
    }
    ping_log(*engine_, "cancel last ping schedule");
    pong_deadline_.reset();
    if (!command) {
      ping_log(*engine_, "loop_ping_recv() done!");
      co_return;
    }
    co_await handle(*command);
  }
}

}  // namespace

asio::awaitable<void> loop_ping_recv(std::shared_ptr<EngineContext> engine,
                                     ChanReceiver<PingCmd> commands) {
  PingWorker worker(std::move(engine));
  co_await worker.run(std::move(commands));
}

}  // namespace vlim
