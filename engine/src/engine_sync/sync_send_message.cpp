#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

// The saved copy of a send before its result, across the pool's threads.
class SavedBeforeResult {
 public:
  // On the engine's thread, before the saved copy's job is posted.
  void saved_handed_over() {
    std::lock_guard lock(mutex_);
    saved_pending_ = true;
  }
  // On the pool thread, after the host's saved callback returned.
  void saved_delivered() {
    UniqueFunction<void()> parked;
    {
      std::lock_guard lock(mutex_);
      saved_pending_ = false;
      parked = std::move(parked_);
    }
    if (parked) parked();
  }
  // Runs `deliver` now, or parks it while a saved copy is on its way.
  void deliver_result(UniqueFunction<void()> deliver) {
    {
      std::lock_guard lock(mutex_);
      if (saved_pending_) {
        parked_ = std::move(deliver);
        return;
      }
    }
    deliver();
  }

 private:
  std::mutex mutex_;
  bool saved_pending_ = false;
  UniqueFunction<void()> parked_;
};

// Whether an upload may start now: not once destroy has been asked.
bool upload_may_start(const std::shared_ptr<CallGate>& gate) {
  return !gate || gate->is_open();
}

// The host's progress, called only while destroy has not been asked.
MediaUploadProgress behind_gate(std::shared_ptr<CallGate> gate, MediaUploadProgress progress) {
  if (!progress || !gate) return progress;
  return [gate = std::move(gate), progress = std::move(progress)](MessageBox message,
                                                                  std::uint8_t percent) {
    const CallGate::Pass pass(*gate);
    if (pass) progress(std::move(message), percent);
  };
}

// The host's upload handler, called only while destroy has not been asked;
// refused, the upload ends as the engine does.
MediaUploadHandler behind_gate(std::shared_ptr<CallGate> gate, MediaUploadHandler handler) {
  if (!handler || !gate) return handler;
  return std::make_shared<const MediaUploadHandler::element_type>(
      [gate = std::move(gate), handler = std::move(handler)](
          MessageBox message, MediaHandlerProgress progress, MediaHandlerResult result) {
        const CallGate::Pass pass(*gate);
        if (!pass) {
          result(std::unexpected(EngineError::EngineDropped));
          return;
        }
        (*handler)(std::move(message), std::move(progress), std::move(result));
      });
}

}  // namespace

void EngineSync::send_message(MessageBox message, std::optional<SendMessageOption> option,
                              UniqueFunction<void(EngineError, MessageBox)> result,
                              UniqueFunction<void(MessageBox)> saved, MediaUploadProgress progress,
                              MediaUploadHandler upload_handler) const {
  auto async = async_;
  // The pool's threads take the saved copy and the result in the order the
  // send hands them over, but may run them side by side: a result that
  // finds the saved copy handed over and not yet delivered is parked, and
  // the saved copy's job delivers it right after.
  auto order = std::make_shared<SavedBeforeResult>();
  if (saved) {
    result = [order, result = std::move(result)](EngineError error, MessageBox sent) mutable {
      order->deliver_result([result = std::move(result), error, sent = std::move(sent)]() mutable {
        if (result) result(error, std::move(sent));
      });
    };
  }
  // Dropped unrun, the send still reports once, with the message as given,
  // failed.
  MessageBox dropped = message;
  dropped.sent_status = SentStatus::FAILED;
  UniqueFunction<void(EngineError, MessageBox)> pooled_result =
      cb_pool_once2<EngineError, MessageBox>(std::move(result), std::move(dropped));
  // The saved callback has nothing to say when the send ends first: it is
  // handed to the pool only when called, so it never follows the result.
  // A media send's upload waits for `returned`, called once the host's
  // callback has returned: with false when destroy was asked meanwhile
  // (from inside that callback, say), so that no upload starts then.
  auto gate = host_work();
  UniqueFunction<void(MessageBox, UniqueFunction<void(bool)>)> pooled_saved;
  if (saved) {
    pooled_saved = [pool = pool_, order, gate, saved = std::move(saved)](
                       MessageBox stored, UniqueFunction<void(bool)> returned) mutable {
      if (!saved) return;
      order->saved_handed_over();
      pool->post([order, gate, saved = std::move(saved), stored = std::move(stored),
                  returned = std::move(returned)]() mutable {
        saved(std::move(stored));
        if (returned) returned(upload_may_start(gate));
        order->saved_delivered();
      });
    };
  }
  post([async = std::move(async), message = std::move(message), option = std::move(option),
        result = std::move(pooled_result), saved = std::move(pooled_saved),
        progress = behind_gate(gate, std::move(progress)),
        handler = behind_gate(
            gate, std::move(upload_handler))]() mutable -> boost::asio::awaitable<void> {
    return async->send_message(std::move(message), std::move(option), std::move(result),
                               std::move(saved), std::move(progress), std::move(handler));
  });
}

}  // namespace vlim
