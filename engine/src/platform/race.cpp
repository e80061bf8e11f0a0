/*
 * Decides when a two-sided race is over and which side gets cancelled, whatever the types of the
 * reports. side_done(), launched() and cancel_waiter() may come from different threads and meet
 * under mu_; the call that takes pending_ to 0 runs finish() after releasing it. RaceTimer is the
 * side used for time-outs.
 */
#include "engine/src/platform/race.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace vlim::detail {

namespace {

struct SpawnedSide {
  asio::cancellation_signal signal;
};

}  // namespace

SpawnPlace spawn_place(asio::cancellation_slot outer, const asio::any_io_executor& ex) {
  asio::any_io_executor strand = asio::make_strand(ex);
  // Without a connected slot there is no cancellation to forward, so the side gets an empty one.
  if (!outer.is_connected()) return {strand, {}};
  auto side = std::make_shared<SpawnedSide>();
  asio::cancellation_slot inner = side->signal.slot();
  outer.assign([side = std::move(side), strand](asio::cancellation_type type) {
    asio::post(strand, [side, type] { side->signal.emit(type); });
  });
  return {std::move(strand), inner};
}

void RaceCore::side_done(std::size_t i) {
  bool over = false;
  {
    std::lock_guard lock(mu_);
    if (first_ == 2) first_ = i;
    if (!cancel_requested_) {
      cancel_requested_ = true;
      // Before launched_ is set the other side may have no handler on its slot yet, and the
      // emission would be lost; launched() makes it later.
      if (launched_) emit_locked(i);
    }
    over = --pending_ == 0;
  }
  if (over) finish();
}

void RaceCore::launched() {
  bool over = false;
  {
    std::lock_guard lock(mu_);
    launched_ = true;
    // A side that finished during the launch, or a cancelled caller.
    if (cancel_requested_) emit_locked(first_);
    over = --pending_ == 0;
  }
  if (over) finish();
}

// Leaves pending_ alone: the race still ends only when both sides have reported.
void RaceCore::cancel_waiter(WaiterBase*) {
  std::lock_guard lock(mu_);
  if (cancel_requested_) return;
  cancel_requested_ = true;
  if (launched_) emit_locked(2);
}

void RaceCore::emit_locked(std::size_t except) {
  for (std::size_t i = 0; i < 2; ++i) {
    if (i != except) sig_[i].emit(asio::cancellation_type::all);
  }
}

struct RaceTimer::Impl {
  Impl(const asio::any_io_executor& ex, std::chrono::steady_clock::duration timeout)
      : executor(ex), timer(ex, timeout) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
};

RaceTimer::RaceTimer(const asio::any_io_executor& ex, std::chrono::steady_clock::duration timeout)
    : impl_(std::make_unique<Impl>(ex, timeout)) {}

RaceTimer::~RaceTimer() = default;

void RaceTimer::start(const std::shared_ptr<RaceCore>& race,
                      std::optional<boost::system::error_code>* report, std::size_t i) {
  impl_->timer.async_wait(side_handler(race, report, i, impl_->executor));
}

}  // namespace vlim::detail

namespace vlim {

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace vlim
