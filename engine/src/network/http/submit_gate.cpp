#include "engine/src/network/http/submit_gate.h"

#include <utility>

namespace vlim {

// The driver is handed a transfer, or told to abandon one, under the gate's
// lock: a withdraw never passes the send it follows. A dropped transfer is
// released after the lock is let go (its end wakes its caller).

void SubmitGate::open(bool go) {
  std::unique_ptr<http_detail::CurlTransfer> released;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Waiting) return;
    state_ = go ? State::Go : State::NoGo;
    if (!held_) return;
    if (go && !withdrawn_) {
      http_detail::CurlDriver::instance().submit(std::move(held_));
      sent_ = true;
    } else {
      dropped_ = true;
      released = std::move(held_);
    }
  }
}

void SubmitGate::offer(std::unique_ptr<http_detail::CurlTransfer> transfer) {
  std::unique_ptr<http_detail::CurlTransfer> released;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Go && !withdrawn_) {
      http_detail::CurlDriver::instance().submit(std::move(transfer));
      sent_ = true;
    } else if (state_ == State::Waiting && !withdrawn_) {
      held_ = std::move(transfer);
    } else {
      dropped_ = true;
      released = std::move(transfer);
    }
  }
}

void SubmitGate::withdraw(std::uint64_t id) {
  std::unique_ptr<http_detail::CurlTransfer> released;
  {
    std::lock_guard lock(mu_);
    withdrawn_ = true;
    if (sent_) {
      http_detail::CurlDriver::instance().cancel(id);
    } else if (held_) {
      dropped_ = true;
      released = std::move(held_);
    }
  }
}

bool SubmitGate::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace vlim
