#include "engine/src/platform/async_wait.h"

namespace vlim {

const char* wait_error_name(WaitError e) noexcept {
  switch (e) {
    case WaitError::Closed: return "Closed";
    case WaitError::Cancelled: return "Cancelled";
    case WaitError::TimedOut: return "TimedOut";
    case WaitError::Full: return "Full";
    case WaitError::Empty: return "Empty";
  }
  return "Unknown";
}

namespace detail {

bool WaiterHome::add(const std::shared_ptr<WaiterBase>& w) {
  std::lock_guard lock(mu_);
  if (shut_down_) return false;
  w->linked_ = true;
  w->keep_ = w;
  w->prev_ = nullptr;
  w->next_ = head_;
  if (head_) head_->prev_ = w.get();
  head_ = w.get();
  return true;
}

std::shared_ptr<WaiterBase> WaiterHome::unlink_locked(WaiterBase* w) noexcept {
  if (w->prev_) {
    w->prev_->next_ = w->next_;
  } else {
    head_ = w->next_;
  }
  if (w->next_) w->next_->prev_ = w->prev_;
  w->linked_ = false;
  w->prev_ = w->next_ = nullptr;
  return std::move(w->keep_);
}

void WaiterHome::shutdown() {
  for (;;) {
    std::shared_ptr<WaiterBase> w;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      if (!head_) return;
      w = unlink_locked(head_);
    }
    // Taken out, the handler is the shutdown's even when a primitive claimed
    // the waiter first: that completion will find it gone. The claim keeps
    // primitives from handing it anything later. Destroying a handler may
    // destroy a coroutine frame whose handles touch other primitives (and
    // this home): never under the lock.
    w->claim();
    w->abandon();
  }
}

}  // namespace detail
}  // namespace vlim
