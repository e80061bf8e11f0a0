#include <memory>
#include <optional>
#include <utility>

#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

void EngineSync::send_message(MessageBox message, std::optional<SendMessageOption> option,
                              UniqueFunction<void(EngineError, MessageBox)> result,
                              UniqueFunction<void(MessageBox)> saved, MediaUploadProgress progress,
                              MediaUploadHandler upload_handler) const {
  auto async = async_;
  // Dropped unrun, the send still reports once, with the message as given.
  UniqueFunction<void(EngineError, MessageBox)> pooled_result =
      cb_pool_once2<EngineError, MessageBox>(std::move(result), message);
  // The saved callback has nothing to say when the send ends first: it is
  // handed to the pool only when called, so it never follows the result.
  UniqueFunction<void(MessageBox)> pooled_saved;
  if (saved) {
    pooled_saved = [pool = pool_, saved = std::move(saved)](MessageBox stored) mutable {
      if (!saved) return;
      pool->post([saved = std::move(saved), stored = std::move(stored)]() mutable {
        saved(std::move(stored));
      });
    };
  }
  post([async = std::move(async), message = std::move(message), option = std::move(option),
        result = std::move(pooled_result), saved = std::move(pooled_saved),
        progress = std::move(progress),
        handler = std::move(upload_handler)]() mutable -> boost::asio::awaitable<void> {
    return async->send_message(std::move(message), std::move(option), std::move(result),
                               std::move(saved), std::move(progress), std::move(handler));
  });
}

}  // namespace vlim
