#pragma once
// What the store holds of one send's own row, as the send's writes leave
// it (or, for a stored message sent again, as it stood when the send's
// write failed): set on the thread that ran each write, once it has committed, so that
// a send the engine's end drops between a write and the task's next step
// still tells what its row holds. Safe from any thread; its lock is held
// for one change.

#include <cstdint>
#include <mutex>
#include <optional>

#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

class SendRow {
 public:
  struct Held {
    std::int64_t id = 0;
    SentStatus status = SentStatus::SENDING;
    // The row of a stored message sent again that the send's write could
    // not change: it stands as it was, with `status`, and is not the send's
    // to mark.
    bool kept = false;
  };

  // The send's write of row `id` with `status` has committed.
  void hold(std::int64_t id, SentStatus status) {
    std::lock_guard lock(mutex_);
    held_ = Held{id, status};
  }
  // The send's write of the stored message `id` it sends again failed:
  // the row stands as it was, read back with `status`.
  void keep(std::int64_t id, SentStatus status) {
    std::lock_guard lock(mutex_);
    held_ = Held{id, status, true};
  }
  // The send's row is gone (its write matched none): nothing of it is
  // stored.
  void drop() {
    std::lock_guard lock(mutex_);
    held_.reset();
  }
  // The row as the send's last committed write left it; none when no write
  // of the send has committed.
  [[nodiscard]] std::optional<Held> held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Held> held_;
};

}  // namespace vlim
