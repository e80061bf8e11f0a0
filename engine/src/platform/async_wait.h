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
//
// Compile cost: everything above lives in WaiterBase and async_wait.cpp. The
// handler is stored type-erased, so a value type R has one Waiter<R> whatever
// the handler, and a handler type adds only the small callable that holds it.

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/platform/unique_function.h"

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
class WaiterBase;

// Implemented by each primitive's shared state: remove a waiter that asked to
// be cancelled, if it is still queued, and complete it.
class CancelTarget {
 public:
  virtual ~CancelTarget() = default;
  virtual void cancel_waiter(WaiterBase* w) = 0;
};

class WaiterBase {
 public:
  WaiterBase(const WaiterBase&) = delete;
  WaiterBase& operator=(const WaiterBase&) = delete;

  // True for the one caller that may complete or abandon this waiter.
  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }

  // Destroys the handler without running it (the context is shutting down).
  void abandon() noexcept;

 protected:
  WaiterBase() = default;
  virtual ~WaiterBase();

  // Counts as work on `ex`, records the waiter with `ex`'s context and hooks
  // `slot` (when connected) to `target`. False when the context has already
  // shut down.
  bool start(const std::shared_ptr<WaiterBase>& self, asio::any_io_executor ex,
             asio::cancellation_slot slot, const std::shared_ptr<CancelTarget>& target);

  // Posts run() to the handler's executor and releases the work; false when
  // the shutdown took the waiter first. Only after claim().
  bool post_run();

  // Calls the handler with the stored result (on the handler's executor).
  virtual void run() = 0;
  // Destroys the handler unrun.
  virtual void drop_handler() noexcept = 0;
  // Destroys the handler and the result unrun (a posted run that never ran).
  virtual void discard() noexcept = 0;

 private:
  friend class WaiterHome;
  friend class PostedRun;
  std::atomic<bool> claimed_{false};
  // Links of the home's list, guarded by the home's mutex; `linked_` also
  // says who owns the handler: its completion while set, the shutdown after.
  bool linked_ = false;
  WaiterBase* prev_ = nullptr;
  WaiterBase* next_ = nullptr;
  std::shared_ptr<WaiterBase> keep_;  // the home's reference while linked
  std::shared_ptr<WaiterHome> home_;
  asio::any_io_executor work_;  // the handler's executor, counting as work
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
class Waiter final : public WaiterBase {
 public:
  explicit Waiter(Payload p = {}) : payload(std::move(p)) {}

  // Posts the handler with `r` to its executor. Only after claim(). When the
  // context has shut down, `r` is dropped here, outside every lock (dropping
  // a guard may complete other waiters).
  void complete(R r) {
    result_.emplace(std::move(r));
    if (!post_run()) result_.reset();
  }

  Payload payload;  // guarded by the owning primitive's mutex

  // See make_waiter.
  template <class Handler, class Convert>
  static std::shared_ptr<Waiter> make(Handler&& handler, Payload payload,
                                      const std::shared_ptr<CancelTarget>& target,
                                      Convert convert) {
    using H = std::decay_t<Handler>;
    static_assert(std::is_same_v<asio::associated_cancellation_slot_t<H>, asio::cancellation_slot>,
                  "handlers bind an asio::cancellation_slot or none");
    asio::any_io_executor ex(handler_executor(handler));
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<Waiter>(std::move(payload));
    w->handler_ = [h = std::move(handler), convert = std::move(convert)](R r) mutable {
      std::move(h)(convert(std::move(r)));
    };
    if (!w->start(w, std::move(ex), slot, target)) return nullptr;
    return w;
  }

 private:
  void run() override {
    auto h = std::move(handler_);
    R r = std::move(*result_);
    result_.reset();
    h(std::move(r));
  }
  void drop_handler() noexcept override { handler_ = nullptr; }
  void discard() noexcept override {
    handler_ = nullptr;
    result_.reset();
  }

  UniqueFunction<void(R)> handler_;
  std::optional<R> result_;  // set by complete() before run() is posted
};

struct Identity {
  template <class X>
  X&& operator()(X&& x) const noexcept {
    return std::forward<X>(x);
  }
};

// Builds the waiter for `handler`, records it with its context and hooks its
// cancellation slot to `target` (when there is one). The handler receives
// `convert(r)` for the waiter's result r: a primitive whose core works on a
// value-independent result (a lock's hold) hands its typed result (a guard)
// that way. Returns null when the handler's context has already shut down
// (the handler is then destroyed unrun).
template <class R, class Payload = NoPayload, class Handler, class Convert = Identity>
std::shared_ptr<Waiter<R, Payload>> make_waiter(Handler&& handler, Payload payload,
                                                const std::shared_ptr<CancelTarget>& target,
                                                Convert convert = {}) {
  return Waiter<R, Payload>::make(std::forward<Handler>(handler), std::move(payload), target,
                                  std::move(convert));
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
