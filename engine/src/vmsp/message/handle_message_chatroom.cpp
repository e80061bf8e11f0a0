// Received chat-room member, ban, block and multi-device notices.
// Not acted on yet: each branch below is a success without effect.

#include "engine/src/vmsp/message/handle_message.h"

namespace vlim {

boost::asio::awaitable<Result<void>> MessageHandler::handle_chatroom_member_changed_cmd_message(
    const MessageBox&, std::shared_ptr<EngineContext>) {
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_chatroom_member_ban_cmd_message(
    const MessageBox&, std::shared_ptr<EngineContext>) {
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_chatroom_member_blocked_cmd_message(
    const MessageBox&, std::shared_ptr<EngineContext>) {
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_chatroom_multi_client_sync_cmd_message(
    const MessageBox&, std::shared_ptr<EngineContext>) {
  co_return Result<void>{};
}

}  // namespace vlim
