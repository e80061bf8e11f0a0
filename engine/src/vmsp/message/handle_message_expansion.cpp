// Received message expansion commands.
// Not acted on yet: each branch below is a success without effect.

#include "engine/src/vmsp/message/handle_message.h"

namespace vlim {

boost::asio::awaitable<Result<void>> MessageHandler::handle_message_expansion_message(
    const MessageBox&, std::shared_ptr<EngineContext>) {
  co_return Result<void>{};
}

}  // namespace vlim
