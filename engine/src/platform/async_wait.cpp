#include "engine/src/platform/async_wait.h"

#include <cassert>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "common/forever.h"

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

// The posted completion of a waiter. From the moment it is posted it owns the
// handler: when the context is destroyed with it still queued, the handler and
// the result go with it there, not later on whichever thread drops the
// waiter's last reference (which may be a host thread, after the context is
// gone).
class PostedRun {
 public:
  explicit PostedRun(std::shared_ptr<WaiterBase> w) noexcept : w_(std::move(w)) {}
  PostedRun(PostedRun&&) noexcept = default;
  PostedRun& operator=(PostedRun&&) = delete;
  ~PostedRun() {
    if (w_) w_->discard();
  }

  void operator()() {
    auto w = std::move(w_);
    w->run();
  }

 private:
  std::shared_ptr<WaiterBase> w_;
};

// The waiters whose handlers run on one execution context. Shared by the
// context's registry service and by every waiter recorded in it.
class WaiterHome {
 public:
  // False when the context has already shut down.
  bool add(const std::shared_ptr<WaiterBase>& w) {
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

  // Posts `w`'s run to its executor and releases its work, under the lock, if
  // `w` is still recorded, after taking it out; false when the shutdown
  // already took it.
  bool settle(WaiterBase* w) {
    std::shared_ptr<WaiterBase> keep;  // released after the lock
    std::lock_guard lock(mu_);
    if (!w->linked_) return false;
    keep = unlink_locked(w);
    auto work = std::move(w->work_);
    asio::post(std::exchange(w->ex_, {}), PostedRun(keep));
    return true;
  }

  // Takes every waiter out and abandons it; later additions fail.
  void shutdown() {
    for (;;) {
      std::shared_ptr<WaiterBase> w;
      {
        std::lock_guard lock(mu_);
        shut_down_ = true;
        if (!head_) return;
        w = unlink_locked(head_);
      }
      // Taken out, the handler is the shutdown's even when a primitive
      // claimed the waiter first: that completion will find it gone. The
      // claim keeps primitives from handing it anything later. Destroying a
      // handler may destroy a coroutine frame whose handles touch other
      // primitives (and this home): never under the lock.
      w->claim();
      w->abandon();
    }
  }

 private:
  std::shared_ptr<WaiterBase> unlink_locked(WaiterBase* w) noexcept {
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

  // Recursive: a post made under it to an executor whose context is shutting
  // down destroys the posted handler at once, and with it coroutine frames
  // whose own waits settle here again on the same thread. The list is
  // consistent at every post, so the nested settle is safe.
  std::recursive_mutex mu_;
  WaiterBase* head_ = nullptr;
  bool shut_down_ = false;
};

namespace {

// One per execution context: shuts its waiters' home down with the context.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  // The service's identity: its destructor does nothing.
  VLIM_EXIT_DESTRUCTOR_ALLOWED_BEGIN
  static inline asio::execution_context::id id;
  VLIM_EXIT_DESTRUCTOR_ALLOWED_END

  explicit WaiterRegistry(asio::execution_context& ctx)
      : service(ctx), home_(std::make_shared<WaiterHome>()) {
    // A context shuts its services down newest first. A settle posts to a
    // waiter's strand until this registry has shut down, so the strands'
    // service must be older than the registry: made here first, it shuts
    // down after the registry, never while a settle still posts into it.
    asio::use_service<asio::detail::strand_executor_service>(ctx);
  }

  const std::shared_ptr<WaiterHome>& home() const noexcept { return home_; }

 private:
  void shutdown() override { home_->shutdown(); }

  std::shared_ptr<WaiterHome> home_;
};

class CancelHandler {
 public:
  CancelHandler(std::weak_ptr<CancelTarget> target, std::weak_ptr<WaiterBase> waiter)
      : target_(std::move(target)), waiter_(std::move(waiter)) {}

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto target = target_.lock();
    auto waiter = waiter_.lock();
    if (target && waiter && !waiter->claimed()) target->cancel_waiter(waiter.get());
  }

 private:
  std::weak_ptr<CancelTarget> target_;
  std::weak_ptr<WaiterBase> waiter_;
};

}  // namespace

WaiterBase::~WaiterBase() = default;

bool WaiterBase::start(const std::shared_ptr<WaiterBase>& self, asio::any_io_executor ex,
                       asio::cancellation_slot slot, const std::shared_ptr<CancelTarget>& target) {
  home_ = asio::use_service<WaiterRegistry>(asio::query(ex, asio::execution::context)).home();
  work_ = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  ex_ = std::move(ex);
  if (!home_->add(self)) {
    claim();
    abandon();
    return false;
  }
  if (target && slot.is_connected()) {
    slot.template emplace<CancelHandler>(std::weak_ptr<CancelTarget>(target),
                                         std::weak_ptr<WaiterBase>(self));
  }
  return true;
}

bool WaiterBase::post_run() {
  assert(claimed() && home_);
  return home_->settle(this);
}

void WaiterBase::abandon() noexcept {
  drop_handler();
  work_ = asio::any_io_executor();
  ex_ = asio::any_io_executor();
}

}  // namespace detail
}  // namespace vlim
