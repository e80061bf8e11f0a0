/*
 * Implements the read-write lock as a reader count, a writer flag and one arrival-ordered queue,
 * all guarded by mu_. Newcomers enter directly only when nobody is queued; otherwise grant_locked
 * admits them after a release or a cancellation. State is updated under mu_ when a waiter is
 * claimed, and its handler is completed after mu_ is released, since a dropped hold locks mu_
 * again.
 */
#include "engine/src/platform/async_rwlock.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vlim::detail {

bool RwCore::can_enter_locked(bool writer) const {
  // Even a reader is refused while anything is queued, which keeps it from overtaking a waiting
  // writer.
  if (writer_ || !queue_.empty()) return false;
  return !writer || readers_ == 0;
}

RwHold RwCore::try_enter(const std::shared_ptr<RwCore>& self, bool writer) {
  std::lock_guard lock(self->mu_);
  // Without this, a claimed waiter left at the head would make a free lock look busy.
  self->prune_locked();
  if (!self->can_enter_locked(writer)) return {};
  if (writer) {
    self->writer_ = true;
  } else {
    ++self->readers_;
  }
  return RwHold(self, writer);
}

void RwCore::enter(const std::shared_ptr<RwCore>& self, std::shared_ptr<W> w, bool writer) {
  if (!w) return;
  std::optional<RwGrant> now;
  {
    std::lock_guard lock(self->mu_);
    self->prune_locked();
    if (!self->can_enter_locked(writer)) {
      self->queue_.push_back(Entry{w, writer});
    } else if (w->claim()) {
      if (writer) {
        self->writer_ = true;
      } else {
        ++self->readers_;
      }
      now.emplace(RwHold(self, writer));
    }
  }
  if (now) w->complete(std::move(*now));
}

asio::awaitable<RwHold> RwCore::acquire(std::shared_ptr<RwCore> self, bool writer) {
  if (auto h = try_enter(self, writer)) co_return h;
  auto r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(RwGrant)>(
      [](auto handler, std::shared_ptr<RwCore> core, bool writer) {
        enter(core, make_waiter<RwGrant>(std::move(handler), NoPayload{}, core), writer);
      },
      asio::use_awaitable, self, writer);
  if (!r) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*r);
}

void RwHold::unlock(std::shared_ptr<RwCore> core, bool writer) {
  RwCore::Grants g;
  {
    std::lock_guard lock(core->mu_);
    if (writer) {
      core->writer_ = false;
    } else {
      --core->readers_;
    }
    // Runs after a reader leaves too, but a writer at the head gets in only once readers_ reaches
    // 0.
    g = core->grant_locked();
  }
  RwCore::complete(core, std::move(g));
}

std::size_t RwCore::queued() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& e : queue_) n += e.waiter->claimed() ? 0 : 1;
  return n;
}

void RwCore::cancel_waiter(WaiterBase* w) {
  std::shared_ptr<W> done;
  Grants g;
  {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->waiter.get() != w) continue;
      // Already granted or otherwise settled, so the queue is left as it is and nothing new is
      // admitted.
      if (!it->waiter->claim()) return;
      done = std::move(it->waiter);
      queue_.erase(it);
      break;
    }
    // A cancelled writer at the head may have been holding readers back.
    g = grant_locked();
  }
  if (done) done->complete(std::unexpected(WaitError::Cancelled));
  complete(shared_from_this(), std::move(g));
}

// Admits whoever may enter now, in queue order.
RwCore::Grants RwCore::grant_locked() {
  Grants g;
  // With reader, reader, writer, reader queued on a free lock, the first two enter, readers_
  // becomes 2, and the loop stops at the writer with the last reader still behind it.
  while (!queue_.empty() && !writer_) {
    auto& head = queue_.front();
    if (!head.writer) {
      auto w = std::move(head.waiter);
      queue_.pop_front();
      if (w->claim()) {
        ++readers_;
        g.readers.push_back(std::move(w));
      }
      continue;
    }
    // Checked before readers_, so that a dead writer is removed even while readers are inside and
    // those behind it can join them.
    if (head.waiter->claimed()) {
      queue_.pop_front();
      continue;
    }
    if (readers_ > 0) break;
    auto w = std::move(head.waiter);
    queue_.pop_front();
    // A successful claim ends the loop through writer_; a failed one moves on to the next entry.
    if (w->claim()) {
      writer_ = true;
      g.writer = std::move(w);
    }
  }
  return g;
}

// Drops waiters at the head whose context shut down under them.
void RwCore::prune_locked() {
  while (!queue_.empty() && queue_.front().waiter->claimed()) queue_.pop_front();
}

void RwCore::complete(const std::shared_ptr<RwCore>& self, Grants g) {
  // Each hold stands for a count or flag that grant_locked has already set, so it must not be
  // added again here. One batch holds either readers or a writer, since an admitted reader keeps
  // writers out.
  for (auto& r : g.readers) r->complete(RwHold(self, false));
  if (g.writer) g.writer->complete(RwHold(self, true));
}

}  // namespace vlim::detail
