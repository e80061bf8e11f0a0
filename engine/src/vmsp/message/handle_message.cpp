#include "engine/src/vmsp/message/handle_message.h"

namespace vlim {

boost::asio::awaitable<Result<void>> MessageHandler::handle_receive_cmd_message(
    const MessageBox&, std::shared_ptr<EngineContext>) {
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_send_cmd_message_ack(
    std::shared_ptr<EngineContext>, const MessageBox&) {
  co_return Result<void>{};
}

}  // namespace vlim
