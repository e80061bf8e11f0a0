#pragma once
// The host's C listeners as the engine holds them. Each listener a host sets
// lives in a cell {context, function, open, calls in progress}; the engine
// holds one forwarding wrapper per kind that shares its slot with the
// handle, and every event calls the slot's current cell (the logger, which
// queues its records, is handed each cell itself instead). Replacing or
// clearing a listener closes the old cell and waits until its calls in
// progress have ended (but a call running on the waiting thread itself), so
// once a setter returns the old listener is never called again and the host
// may release its context. No lock is held while the host function runs.

#include <memory>
#include <mutex>
#include <utility>

#include "engine/src/platform/call_gate.h"

namespace vlim::ffi {

template <class Fn>
class ListenerCell {
 public:
  ListenerCell(void* context, Fn listener) : context_(context), listener_(listener) {}

  // Calls `call(context, listener)` unless the cell is closed.
  template <class Call>
  void with(Call&& call) {
    const CallGate::Pass pass(gate_);
    if (!pass) return;
    std::forward<Call>(call)(context_, listener_);
  }
  void close() { gate_.close(); }

 private:
  void* const context_;
  const Fn listener_;
  CallGate gate_;
};

// One kind of listener: the cell in force, shared by the handle and the
// engine's forwarding wrapper.
template <class Fn>
class ListenerSlot {
 public:
  // Before the first listener takes effect, `install()` hands the engine
  // its forwarding wrapper (true when the engine took it); later calls only
  // wait for a first install in progress. False when the engine refused.
  template <class Install>
  bool ensure_installed(Install&& install) {
    std::lock_guard lock(install_mutex_);
    if (!installed_) installed_ = std::forward<Install>(install)();
    return installed_;
  }
  // For a setter whose engine call writes a record: `install()` hands the
  // engine a new forwarding wrapper at every call, setting or clearing, and
  // the new cell is put in force after it, both under one lock, so that
  // concurrent calls take effect in the order the engine saw them. False
  // when the engine refused; a null listener's cell goes all the same, so
  // the host may release its context.
  template <class Install>
  bool install_then_replace(void* context, Fn listener, Install&& install) {
    std::lock_guard lock(install_mutex_);
    const bool taken = std::forward<Install>(install)();
    if (taken || listener == nullptr) replace(context, listener);
    return taken;
  }
  // Puts a new cell (none for a null listener) in force, then closes the
  // replaced one.
  void replace(void* context, Fn listener) {
    if (auto old = exchange(context, listener, [](const auto&) {})) old->close();
  }
  // Puts a new cell (none for a null listener, or once the slot is closed)
  // in force and hands it to `publish(cell)` under the slot's lock, so that
  // an engine that holds the cells themselves gets them in the order they
  // were put in force; `publish` must not wait. Returns the replaced cell,
  // still open: the caller closes it once the engine is done with it.
  template <class Publish>
  [[nodiscard]] std::shared_ptr<ListenerCell<Fn>> exchange(void* context, Fn listener,
                                                           Publish&& publish) {
    std::shared_ptr<ListenerCell<Fn>> next;
    if (listener != nullptr) next = std::make_shared<ListenerCell<Fn>>(context, listener);
    std::lock_guard lock(mutex_);
    if (closed_) next.reset();
    std::forward<Publish>(publish)(std::as_const(next));
    return std::exchange(current_, std::move(next));
  }
  // Closes the slot for good (the engine is being destroyed).
  void close() {
    std::shared_ptr<ListenerCell<Fn>> old;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      old = std::exchange(current_, nullptr);
    }
    if (old) old->close();
  }
  // Calls the cell in force, if any.
  template <class Call>
  void with(Call&& call) {
    std::shared_ptr<ListenerCell<Fn>> cell;
    {
      std::lock_guard lock(mutex_);
      cell = current_;
    }
    if (cell) cell->with(std::forward<Call>(call));
  }

 private:
  std::mutex install_mutex_;
  bool installed_ = false;
  std::mutex mutex_;
  std::shared_ptr<ListenerCell<Fn>> current_;
  bool closed_ = false;
};

}  // namespace vlim::ffi
