#pragma once
// A gate in front of calls into the host: open until closed, and closing it
// waits until the calls that went through have returned, so that once
// close() returns none starts and none runs (but one running on the closing
// thread itself, which cannot wait for itself). No lock is held while a
// call runs. Safe from any thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vlim {

class CallGate {
 public:
  // False when the gate is closed; otherwise the call is counted until
  // leave() and marked as running on this thread.
  [[nodiscard]] bool enter();
  void leave() noexcept;
  // No call starts from now on; waits for the calls in progress, except
  // those running on this thread (a call that closes its own gate).
  void close();
  // Whether calls still go through; closed for good once false.
  [[nodiscard]] bool is_open();

  // One call through the gate: entered when it converts to true, left when
  // it goes.
  class Pass {
   public:
    explicit Pass(CallGate& gate) : gate_(gate), entered_(gate.enter()) {}
    ~Pass() {
      if (entered_) gate_.leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const noexcept { return entered_; }

   private:
    CallGate& gate_;
    const bool entered_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  bool open_ = true;
  std::int64_t in_progress_ = 0;
};

}  // namespace vlim
