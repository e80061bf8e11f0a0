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

bool WaiterRegistry::add(const std::shared_ptr<WaiterBase>& w) {
  std::lock_guard lock(mu_);
  if (shut_down_) return false;
  w->registry_ = this;
  w->keep_ = w;
  w->prev_ = nullptr;
  w->next_ = head_;
  if (head_) head_->prev_ = w.get();
  head_ = w.get();
  return true;
}

void WaiterRegistry::remove(WaiterBase* w) noexcept {
  std::shared_ptr<WaiterBase> keep;  // released after the lock
  std::lock_guard lock(mu_);
  if (w->registry_ != this) return;
  if (w->prev_) {
    w->prev_->next_ = w->next_;
  } else {
    head_ = w->next_;
  }
  if (w->next_) w->next_->prev_ = w->prev_;
  w->registry_ = nullptr;
  w->prev_ = w->next_ = nullptr;
  keep = std::move(w->keep_);
}

void WaiterRegistry::shutdown() {
  for (;;) {
    std::shared_ptr<WaiterBase> w;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      if (!head_) return;
      WaiterBase* first = head_;
      head_ = first->next_;
      if (head_) head_->prev_ = nullptr;
      first->registry_ = nullptr;
      first->prev_ = first->next_ = nullptr;
      w = std::move(first->keep_);
    }
    // Destroying a handler may destroy a coroutine frame whose handles touch
    // other primitives (and this registry): never under the lock.
    if (w->claim()) w->abandon();
  }
}

}  // namespace detail
}  // namespace vlim
