#pragma once
// The suspension machinery shared by the channels, the one-shot and the locks.
//
// A suspended operation is a Waiter: a node that holds the completion handler
// and, where the operation carries one, its payload (the value a bounded send
// is waiting to deliver). Exactly one party claims a waiter: the primitive
// that completes it, a cancellation, or the shutdown of the execution context
// the handler belongs to. Claiming is an atomic flag, so the primitive's own
// queue may still hold a node that shutdown has emptied; primitives skip such
// dead nodes.
//
// Handlers are never run inside the primitive's lock nor inside the initiating
// call: completion posts them to their associated executor. A pending waiter
// counts as outstanding work on that executor, like a pending timer, so
// `io_context::run` keeps running while a coroutine waits for a value that
// another thread will send.
//
// Every waiter is also recorded in a service of its executor's context. When
// the context shuts down (io_context destroyed with coroutines still waiting)
// the service destroys the handlers of the waiters it still holds without
// running them. That breaks the cycle coroutine frame -> channel handle ->
// shared state -> waiter -> handler -> coroutine frame, which would otherwise
// leak every frame that waited on a primitive.
//
// The record also fences the completing thread off from a dying context. A
// completion (often from a host thread) posts the handler and releases the
// waiter's work while holding the record's lock, and only while the waiter is
// still recorded; the shutdown takes that lock to empty the record. So the
// shutdown waits for a completion already under way, and a later completion
// finds its waiter gone and touches nothing of the context. The lock lives in
// a shared block that the waiters keep, so it outlives the context itself.

#include <atomic>
#include <cassert>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vlim {

namespace asio = boost::asio;

// Why an awaited operation ended without its value.
enum class WaitError : unsigned char {
  Closed,     // the other side is gone (no sender left, receiver dropped)
  Cancelled,  // the operation was cancelled through its cancellation slot
  TimedOut,   // a time-out ran out first (with_timeout)
  Full,       // a bounded channel has no room (try_send)
  Empty,      // nothing to take yet (try_receive)
};

const char* wait_error_name(WaitError e) noexcept;

// A send that did not deliver: why, and the value back.
template <class T>
struct SendError {
  WaitError error;
  T value;
};

template <class T>
using SendResult = std::expected<void, SendError<T>>;
template <class T>
using RecvResult = std::expected<T, WaitError>;

namespace detail {

class WaiterHome;

class WaiterBase {
 public:
  WaiterBase() = default;
  WaiterBase(const WaiterBase&) = delete;
  WaiterBase& operator=(const WaiterBase&) = delete;
  virtual ~WaiterBase() = default;

  // True for the one caller that may complete or abandon this waiter.
  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }

  // Destroys the handler without running it (the context is shutting down).
  virtual void abandon() noexcept = 0;

 private:
  friend class WaiterHome;
  std::atomic<bool> claimed_{false};
  // Links of the home's list, guarded by the home's mutex; `linked_` also
  // says who owns the handler: its completion while set, the shutdown after.
  bool linked_ = false;
  WaiterBase* prev_ = nullptr;
  WaiterBase* next_ = nullptr;
  std::shared_ptr<WaiterBase> keep_;  // the home's reference while linked
};

// The waiters whose handlers run on one execution context. Shared by the
// context's registry service and by every waiter recorded in it.
class WaiterHome {
 public:
  // False when the context has already shut down.
  bool add(const std::shared_ptr<WaiterBase>& w);

  // Runs `settle` under the lock if `w` is still recorded, after taking it
  // out; false when the shutdown already took it. `settle` must not run
  // anything but the posting of the handler and the release of its work.
  template <class F>
  bool settle(WaiterBase* w, F&& settle) {
    std::shared_ptr<WaiterBase> keep;  // released after the lock
    std::lock_guard lock(mu_);
    if (!w->linked_) return false;
    keep = unlink_locked(w);
    std::forward<F>(settle)();
    return true;
  }

  // Takes every waiter out and abandons it; later additions fail.
  void shutdown();

 private:
  std::shared_ptr<WaiterBase> unlink_locked(WaiterBase* w) noexcept;

  std::mutex mu_;
  WaiterBase* head_ = nullptr;
  bool shut_down_ = false;
};

// One per execution context: shuts its waiters' home down with the context.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& ctx)
      : service(ctx), home_(std::make_shared<WaiterHome>()) {}

  const std::shared_ptr<WaiterHome>& home() const noexcept { return home_; }

 private:
  void shutdown() override { home_->shutdown(); }

  std::shared_ptr<WaiterHome> home_;
};

// Implemented by each primitive's shared state: remove a waiter that asked to
// be cancelled, if it is still queued, and complete it.
class CancelTarget {
 public:
  virtual ~CancelTarget() = default;
  virtual void cancel_waiter(WaiterBase* w) = 0;
};

struct NoPayload {};

struct NoExecutor {};

// Whether a handler names the executor it must run on.
template <class Handler>
inline constexpr bool kHasExecutor =
    !std::is_same_v<asio::associated_executor_t<Handler, NoExecutor>, NoExecutor>;

// The executor a handler completes on. One without its own would fall back to
// the system executor, whose threads outlive any runtime and would finish the
// operation there, touching the runtime after it is gone: such a handler does
// not compile.
template <class Handler>
auto handler_executor(const Handler& h) {
  static_assert(kHasExecutor<Handler>,
                "give the handler an executor: await it from a coroutine, race it with "
                "race/with_timeout, or wrap it in asio::bind_executor");
  return asio::get_associated_executor(h);
}

// A suspended operation whose handler takes one R.
template <class R, class Payload = NoPayload>
class Waiter : public WaiterBase {
 public:
  explicit Waiter(Payload p = {}) : payload(std::move(p)) {}
  // Posts the handler with `r` to its executor. Only after claim().
  virtual void complete(R r) = 0;

  Payload payload;  // guarded by the owning primitive's mutex
};

template <class Handler, class R, class Payload>
class WaiterImpl final : public Waiter<R, Payload> {
 public:
  using Executor = asio::associated_executor_t<Handler>;

  WaiterImpl(Handler&& h, Payload p)
      : Waiter<R, Payload>(std::move(p)),
        work_(asio::make_work_guard(handler_executor(h))),
        handler_(std::move(h)) {}

  Executor executor() const { return work_.get_executor(); }

  // When the context has shut down, `r` is dropped here (after the home's
  // lock: dropping a guard may complete other waiters).
  void complete(R r) override {
    assert(this->claimed() && home_);
    home_->settle(this, [&] {
      asio::post(work_.get_executor(), [h = std::move(*handler_), r = std::move(r)]() mutable {
        std::move(h)(std::move(r));
      });
      handler_.reset();
      work_.reset();
    });
  }

  void abandon() noexcept override {
    handler_.reset();
    work_.reset();
  }

  void set_home(std::shared_ptr<WaiterHome> home) noexcept { home_ = std::move(home); }

 private:
  asio::executor_work_guard<Executor> work_;
  std::optional<Handler> handler_;
  std::shared_ptr<WaiterHome> home_;
};

template <class Handler>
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

// Builds the waiter for `handler`, records it with its context and hooks its
// cancellation slot to `target`. Returns null when the handler's context has
// already shut down (the handler is then destroyed unrun).
template <class R, class Payload, class Handler>
std::shared_ptr<Waiter<R, Payload>> make_waiter(Handler&& handler, Payload payload,
                                                const std::shared_ptr<CancelTarget>& target) {
  using H = std::decay_t<Handler>;
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto w = std::make_shared<WaiterImpl<H, R, Payload>>(std::move(handler), std::move(payload));
  const auto& home =
      asio::use_service<WaiterRegistry>(asio::query(w->executor(), asio::execution::context))
          .home();
  w->set_home(home);
  if (!home->add(w)) {
    w->claim();
    w->abandon();
    return nullptr;
  }
  if (slot.is_connected()) {
    slot.template emplace<CancelHandler<H>>(std::weak_ptr<CancelTarget>(target),
                                            std::weak_ptr<WaiterBase>(w));
  }
  return w;
}

// The common shape of a wait: build the waiter, then under the primitive's
// lock let `decide` either claim it and return the result to complete it
// with at once, or queue it and return nothing.
template <class R, class Handler, class State, class Decide>
void wait_or_complete(Handler&& handler, const std::shared_ptr<State>& st, Decide decide) {
  auto w = make_waiter<R>(std::forward<Handler>(handler), NoPayload{}, st);
  if (!w) return;
  std::optional<R> now;
  {
    std::lock_guard lock(st->mu);
    now = decide(w);
  }
  if (now) w->complete(std::move(*now));
}

}  // namespace detail
}  // namespace vlim
