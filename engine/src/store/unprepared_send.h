#pragma once
// What a send leaves with its login until its preparation begins: should
// the logout end it before then, the logout stores it FAILED as the host
// gave it (DbAgent::store_unprepared), so that cutting the send short never
// drops what the user typed or picked; the send then tells its caller what
// was stored.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

// What the caller of a send that ended unprepared is told: ConnectionClosed
// with the message as its row now holds it (FAILED, with the row's id), or
// MessageSavedError with message_id 0 when no row could be written for it.
// Settled once, by whoever stored the row, on the thread that wrote it:
// should the engine's end drop the send right after the write, the send's
// end still tells what the store holds. Safe from any thread; its lock is
// held for one change.
class UnpreparedTold {
 public:
  struct Told {
    EngineError code;
    MessageBox message;
  };

  // The first one stays.
  void settle(EngineError code, MessageBox message) {
    std::lock_guard lock(mutex_);
    if (!told_) told_.emplace(Told{code, std::move(message)});
  }
  [[nodiscard]] std::optional<Told> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(told_, std::nullopt);
  }
  [[nodiscard]] bool settled() {
    std::lock_guard lock(mutex_);
    return told_.has_value();
  }

 private:
  std::mutex mutex_;
  std::optional<Told> told_;
};

struct UnpreparedSend {
  // As the host gave it, with what the send's prologue filled in (sender,
  // client uid, send time); a local id of 1 or more names the stored
  // message sent again.
  MessageBox message;
  // The users a directed group message goes to.
  std::vector<std::string> directed_users;
  // Shared with the send.
  std::shared_ptr<UnpreparedTold> told;
  // Sent once `told` has settled; dropped unsent when the login went
  // without anybody storing the row.
  OneShotSender<std::monostate> written;
};

}  // namespace vlim
