// The engine's typing statuses, as the engine handle's jobs start them.
#include <utility>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/module/message/send_message.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

boost::asio::awaitable<void> EngineAsync::send_typing_status(
    std::int64_t trace_id, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::string typing_object_name,
    UniqueFunction<void(EngineError)> done) const {
  // The engine is held for the whole send: the task outlives the job.
  auto engine = engine_;
  const auto sent = co_await engine->typing_manager()->send_typing_status(
      conv_type, std::move(target_id), std::move(channel_id), std::move(typing_object_name),
      message::send_function(engine));
  const EngineError outcome = sent ? EngineError(EngineError::Success) : sent.error();
  log_fields(*engine, LogLevel::Info, "P-send_typing_status-R", "result",
             {outcome == EngineError::Success ? std::string_view() : outcome.name()}, trace_id);
  done(outcome);
}

}  // namespace vlim
