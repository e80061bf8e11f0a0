#pragma once
// UniqueFunction<R(Args...)>: a move-only owner of any callable, for closures
// that own move-only state (one-shot senders, unique_ptrs, guards), which
// std::function cannot hold.
//
// OnceCallback<Args...>: a host-facing completion that runs at most once. The
// first call consumes the callable; later calls, from any thread, do nothing.
// Releasing it uncalled never runs it.

#include <atomic>
#include <cassert>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>

namespace vlim {

template <class Sig>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) noexcept {}

  // Callable test only for other types (std::conjunction stops at the
  // first false): a class holding a UniqueFunction of a type only declared
  // so far can then be declared, as its copy constructor's declaration asks
  // this constructor about UniqueFunction itself.
  template <
      class F, class D = std::decay_t<F>,
      class = std::enable_if_t<std::conjunction_v<std::negation<std::is_same<D, UniqueFunction>>,
                                                  std::is_invocable_r<R, D&, Args...>>>>
  UniqueFunction(F&& f) : impl_(std::make_unique<Impl<D>>(std::forward<F>(f))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  R operator()(Args... args) {
    assert(impl_ && "calling an empty UniqueFunction");
    return impl_->call(std::forward<Args>(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args&&... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    R call(Args&&... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };

  std::unique_ptr<Base> impl_;
};

template <class... Args>
class OnceCallback {
 public:
  OnceCallback() = default;
  // As UniqueFunction's: the callable test only for other types.
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<std::conjunction_v<
                std::negation<std::is_same<D, OnceCallback>>, std::is_invocable<D&, Args...>>>>
  OnceCallback(F&& f) : fn_(std::forward<F>(f)), used_(!fn_) {}

  OnceCallback(OnceCallback&& o) noexcept : fn_(o.take()), used_(!fn_) {}
  OnceCallback& operator=(OnceCallback&& o) noexcept {
    if (this != &o) {
      fn_ = o.take();
      used_.store(!fn_, std::memory_order_release);
    }
    return *this;
  }

  // Runs the callable the first time; true when this call ran it.
  bool operator()(Args... args) {
    auto fn = take();
    if (!fn) return false;
    fn(std::forward<Args>(args)...);
    return true;
  }

  // True while a call would still run the callable.
  explicit operator bool() const noexcept { return !used_.load(std::memory_order_acquire); }

 private:
  UniqueFunction<void(Args...)> take() noexcept {
    if (used_.exchange(true, std::memory_order_acq_rel)) return {};
    return std::move(fn_);
  }

  UniqueFunction<void(Args...)> fn_;
  std::atomic<bool> used_{true};
};

// A OnceCallback whose call hands `cb` and the arguments to `ex` and returns at
// once; the callback then runs on one of the executor's threads (a pool that
// delivers host results, for instance).
template <class... Args, class Executor>
OnceCallback<Args...> post_once(Executor ex, OnceCallback<Args...> cb) {
  return OnceCallback<Args...>([ex = std::move(ex), cb = std::move(cb)](Args... args) mutable {
    boost::asio::post(
        ex, [cb = std::move(cb), ... a = std::move(args)]() mutable { cb(std::move(a)...); });
  });
}

}  // namespace vlim
