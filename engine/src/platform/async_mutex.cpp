/*
 * Implements the coroutine mutex: a lock flag and a queue of waiters, both guarded by the
 * short-lived mu_. A waiter must be claimed before it is granted or cancelled, so these paths
 * cannot both complete it. Waiters are completed after mu_ is released, because a hold dropped
 * during completion locks mu_ again in unlock.
 */
#include "engine/src/platform/async_mutex.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vlim::detail {

MutexHold MutexCore::try_lock(const std::shared_ptr<MutexCore>& self) {
  std::lock_guard lock(self->mu_);
  if (self->locked_) return {};
  self->locked_ = true;
  return MutexHold(self);
}

void MutexCore::lock(const std::shared_ptr<MutexCore>& self, std::shared_ptr<W> w) {
  if (!w) return;
  std::optional<MutexGrant> now;
  {
    std::lock_guard lock(self->mu_);
    if (self->locked_) {
      // The waiter is queued unclaimed, so that either unlock or cancel_waiter can claim it later.
      self->queue_.push_back(w);
    } else if (w->claim()) {
      self->locked_ = true;
      now.emplace(MutexHold(self));
    }
  }
  if (now) w->complete(std::move(*now));
}

asio::awaitable<MutexHold> MutexCore::acquire(std::shared_ptr<MutexCore> self) {
  // An uncontended lock is taken here without suspending or building a waiter.
  if (auto h = try_lock(self)) co_return h;
  auto r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(MutexGrant)>(
      [](auto handler, std::shared_ptr<MutexCore> core) {
        lock(core, make_waiter<MutexGrant>(std::move(handler), NoPayload{}, core));
      },
      asio::use_awaitable, self);
  if (!r) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*r);
}

void MutexHold::unlock(std::shared_ptr<MutexCore> core) {
  std::shared_ptr<MutexCore::W> next;
  {
    std::lock_guard lock(core->mu_);
    // Waiters that were already claimed are discarded. If one can still be claimed, locked_ stays
    // true on its behalf, so a concurrent try_lock fails.
    while (!core->queue_.empty()) {
      auto w = std::move(core->queue_.front());
      core->queue_.pop_front();
      if (w->claim()) {
        next = std::move(w);
        break;
      }
    }
    if (!next) core->locked_ = false;
  }
  // Ownership passes to the next waiter without the lock ever being free.
  if (next) next->complete(MutexHold(std::move(core)));
}

std::size_t MutexCore::queued() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& w : queue_) n += w->claimed() ? 0 : 1;
  return n;
}

void MutexCore::cancel_waiter(WaiterBase* w) {
  std::shared_ptr<W> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->get() != w) continue;
      // A waiter claimed elsewhere is not completed again; its entry stays queued until unlock
      // discards it.
      if (!(*it)->claim()) return;
      done = std::move(*it);
      queue_.erase(it);
      break;
    }
  }
  if (done) done->complete(std::unexpected(WaitError::Cancelled));
}

}  // namespace vlim::detail
