/*
 * Runs the tasks through one JoinState, whose methods share their counters and flags on a strand.
 * join_limited posts the first start_more(); each task's completion comes back through ended(),
 * which calls start_more() again to fill the free place or finish. A failure or a cancel goes
 * through stop(), after which nothing new starts and done_ is called once running_ is back to 0.
 */
#include "engine/src/platform/limited_join.h"

#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vlim {

namespace asio = boost::asio;

namespace {

struct Joined {
  JoinOutcome outcome;
  bool cancelled = false;
};

// Everything below runs on the strand, so the state needs no lock.
class JoinState : public std::enable_shared_from_this<JoinState> {
 public:
  // A limit of 0 becomes 1, since with 0 no task would start and the join would never end.
  // signals_ and live_ take their size from tasks_, so tasks_ must stay declared before them.
  JoinState(asio::any_io_executor ex, std::vector<JoinTask> tasks, std::size_t limit,
            UniqueFunction<void()> on_stop, UniqueFunction<void(Joined)> done)
      : strand_(asio::make_strand(std::move(ex))),
        tasks_(std::move(tasks)),
        signals_(tasks_.size()),
        live_(tasks_.size(), false),
        limit_(limit == 0 ? 1 : limit),
        on_stop_(std::move(on_stop)),
        done_(std::move(done)) {}

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  void start_more() {
    while (!stopping_ && running_ < limit_ && next_ < tasks_.size()) start(next_++);
    // An empty list finishes on the first call, as next_ and the size are both 0. finished_ keeps
    // done_ to one call: a cancel that ends the join early can be followed by the start_more()
    // posted at launch.
    if (running_ == 0 && !finished_ && (stopping_ || next_ == tasks_.size())) {
      finished_ = true;
      done_(Joined{std::move(outcome_), cancelled_});
    }
  }

  // The caller was cancelled.
  void cancel() {
    if (finished_) return;
    cancelled_ = true;
    stop();
    // With no task running, no ended() will come to finish the join, so this call has to.
    start_more();
  }

 private:
  void start(std::size_t i) {
    ++running_;
    asio::awaitable<bool> op;
    try {
      op = tasks_[i]();
    } catch (...) {
      // Posted, since a direct ended() would re-enter start_more() from inside its own loop. The
      // task stays counted in running_ until then, so the join cannot finish before the failure is
      // recorded.
      post_end(i, std::current_exception(), false);
      return;
    }
    signals_[i] = std::make_unique<asio::cancellation_signal>();
    live_[i] = true;
    asio::co_spawn(
        strand_, std::move(op),
        asio::bind_cancellation_slot(
            signals_[i]->slot(), asio::bind_executor(strand_, [self = shared_from_this(), i](
                                                                  std::exception_ptr e, bool ok) {
              self->ended(i, e, ok);
            })));
  }

  void post_end(std::size_t i, std::exception_ptr e, bool ok) {
    asio::post(strand_, [self = shared_from_this(), i, e, ok] { self->ended(i, e, ok); });
  }

  void ended(std::size_t i, std::exception_ptr e, bool ok) {
    --running_;
    // Its slot belongs to an operation that is over: never emit on it again.
    // The signal itself stays until the state goes, after every task.
    live_[i] = false;
    // With tasks 0 and 1 running, a failure of 1 sets failed to 1 and cancels 0; the abort that 0
    // then reports finds stopping_ set and leaves the outcome alone.
    if ((e || !ok) && !stopping_) {
      outcome_.failed = i;
      outcome_.error = e;
      stop();
    }
    start_more();
  }

  void stop() {
    if (stopping_) return;
    stopping_ = true;
    if (on_stop_) on_stop_();
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      if (live_[i]) signals_[i]->emit(asio::cancellation_type::all);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  std::vector<JoinTask> tasks_;
  // Null until the task's awaitable has been made, so live_ is checked before use.
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals_;
  std::vector<bool> live_;  // the task is running
  std::size_t limit_;
  std::size_t next_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
  JoinOutcome outcome_;
  UniqueFunction<void()> on_stop_;
  UniqueFunction<void(Joined)> done_;
};

// The caller's cancellation, handed to the strand. Holds the state weakly:
// the slot may outlive the join.
struct OuterCancel {
  std::weak_ptr<JoinState> state;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto st = state.lock()) asio::post(st->strand(), [st] { st->cancel(); });
  }
};

}  // namespace

asio::awaitable<JoinOutcome> join_limited(std::vector<JoinTask> tasks, std::size_t limit,
                                          UniqueFunction<void()> on_stop) {
  auto ex = co_await asio::this_coro::executor;
  auto launch = [ex](auto handler, std::vector<JoinTask> tasks, std::size_t limit,
                     UniqueFunction<void()> on_stop) {
    auto hex = asio::get_associated_executor(handler, ex);
    auto slot = asio::get_associated_cancellation_slot(handler);
    UniqueFunction<void(Joined)> done = [h = std::move(handler), hex](Joined joined) mutable {
      // Leaves the strand: the handler runs on its own executor.
      asio::post(hex, [h = std::move(h), joined = std::move(joined)]() mutable {
        std::move(h)(std::move(joined));
      });
    };
    auto st = std::make_shared<JoinState>(ex, std::move(tasks), limit, std::move(on_stop),
                                          std::move(done));
    if (slot.is_connected()) slot.template emplace<OuterCancel>(OuterCancel{st});
    asio::post(st->strand(), [st] { st->start_more(); });
  };
  auto joined = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Joined)>(
      std::move(launch), asio::use_awaitable, std::move(tasks), limit, std::move(on_stop));
  // Cancellation wins over a failure: if the caller cancels while the remaining tasks wind down,
  // the recorded outcome is dropped.
  if (joined.cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(joined.outcome);
}

}  // namespace vlim
