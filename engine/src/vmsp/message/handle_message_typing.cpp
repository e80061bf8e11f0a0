// Received typing statuses: recorded by the engine's typing manager, which
// reports the conversation's typing users to the host and lets each status
// disappear after the interval.

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/vmsp/message/handle_message.h"

namespace vlim {

boost::asio::awaitable<Result<void>> MessageHandler::handle_typing_status_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  // The manager's own handle: its disappear task outlives this call.
  const std::shared_ptr<TypingMessageManager> manager = engine->typing_manager();
  co_await manager->handle_receive_typing_message(engine->db_agent(), message);
  co_return Result<void>{};
}

}  // namespace vlim
