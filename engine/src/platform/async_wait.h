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
#include <boost/asio/system_executor.hpp>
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

class WaiterRegistry;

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
  friend class WaiterRegistry;
  std::atomic<bool> claimed_{false};
  // Links of the registry's list, guarded by the registry's mutex.
  WaiterRegistry* registry_ = nullptr;
  WaiterBase* prev_ = nullptr;
  WaiterBase* next_ = nullptr;
  std::shared_ptr<WaiterBase> keep_;  // the registry's reference while linked
};

// One per execution context: the waiters whose handlers run there.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& ctx) : service(ctx) {}

  // False when the context has already shut down.
  bool add(const std::shared_ptr<WaiterBase>& w);
  void remove(WaiterBase* w) noexcept;

 private:
  void shutdown() override;

  std::mutex mu_;
  WaiterBase* head_ = nullptr;
  bool shut_down_ = false;
};

// Implemented by each primitive's shared state: remove a waiter that asked to
// be cancelled, if it is still queued, and complete it.
class CancelTarget {
 public:
  virtual ~CancelTarget() = default;
  virtual void cancel_waiter(WaiterBase* w) = 0;
};

struct NoPayload {};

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
  using Executor = asio::associated_executor_t<Handler, asio::system_executor>;

  WaiterImpl(Handler&& h, Payload p)
      : Waiter<R, Payload>(std::move(p)),
        work_(asio::make_work_guard(asio::get_associated_executor(h, asio::system_executor()))),
        handler_(std::move(h)) {}

  Executor executor() const { return work_.get_executor(); }

  void complete(R r) override {
    assert(this->claimed());
    if (home_) home_->remove(this);
    auto ex = work_.get_executor();
    asio::post(
        ex, [h = std::move(*handler_), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    handler_.reset();
    work_.reset();
  }

  void abandon() noexcept override {
    handler_.reset();
    work_.reset();
  }

  void set_home(WaiterRegistry* r) noexcept { home_ = r; }

 private:
  asio::executor_work_guard<Executor> work_;
  std::optional<Handler> handler_;
  WaiterRegistry* home_ = nullptr;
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
  auto& registry =
      asio::use_service<WaiterRegistry>(asio::query(w->executor(), asio::execution::context));
  if (!registry.add(w)) {
    w->claim();
    w->abandon();
    return nullptr;
  }
  w->set_home(&registry);
  if (slot.is_connected()) {
    slot.template emplace<CancelHandler<H>>(std::weak_ptr<CancelTarget>(target),
                                            std::weak_ptr<WaiterBase>(w));
  }
  return w;
}

}  // namespace detail
}  // namespace vlim
