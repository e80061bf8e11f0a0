/*
 * Counts held tickets under a mutex and wakes waiting coroutines when the count falls to zero.
 * Tickets share ownership of the State, so one may outlive its WorkCount. A waiter leaves a
 * one-shot sender in the State, and the last ticket wakes it by destroying that sender.
 */
#include "engine/src/platform/work_count.h"

#include <cstddef>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/deferred.hpp>

#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/race.h"

namespace vlim {

struct WorkCount::State {
  std::mutex mutex;
  std::size_t held = 0;
  // Dropped, not sent, when the last ticket goes: each wakes its waiter.
  std::vector<OneShotSender<std::monostate>> waiting;
};

WorkCount::Ticket& WorkCount::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The ticket held so far ends first, which may itself wake the waiters.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

WorkCount::Ticket::~Ticket() {
  release();
}

void WorkCount::Ticket::release() noexcept {
  if (!state_) return;
  // Declared outside the locked block, so the senders are destroyed, and the waiters woken, only
  // after the mutex is unlocked.
  std::vector<OneShotSender<std::monostate>> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->held == 0) wake.swap(state_->waiting);
  }
  state_.reset();
}

WorkCount::WorkCount() : state_(std::make_shared<State>()) {}

WorkCount::Ticket WorkCount::start() {
  std::lock_guard lock(state_->mutex);
  ++state_->held;
  return Ticket(state_);
}

bool WorkCount::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->held == 0;
}

boost::asio::awaitable<bool> WorkCount::wait_idle(std::chrono::milliseconds at_most) const {
  auto [sender, receiver] = make_one_shot<std::monostate>();
  {
    // Check and enrolment share one lock: were the last ticket to go between them, the sender
    // would miss its wake-up.
    std::lock_guard lock(state_->mutex);
    if (state_->held == 0) co_return true;
    state_->waiting.push_back(std::move(sender));
  }
  auto receive = receiver.async_receive(boost::asio::deferred);
  const auto woken = co_await with_timeout(std::move(receive), at_most);
  // Woken by the last ticket's end (Closed); anything else is the time.
  co_return !woken && woken.error() == WaitError::Closed;
}

}  // namespace vlim
