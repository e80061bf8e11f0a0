// Received read-status syncs and read receipts.
// Not acted on yet: each branch below is a success without effect.

#include "engine/src/vmsp/message/handle_message.h"

namespace vlim {

boost::asio::awaitable<Result<void>> MessageHandler::handle_sync_read_status_message(
    const MessageBox&, std::shared_ptr<EngineContext>) {
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_read_receipt_message(
    const MessageBox&, std::shared_ptr<EngineContext>) {
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_read_receipt_request_message(
    const MessageBox&, std::shared_ptr<EngineContext>) {
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_read_receipt_response_message(
    const MessageBox&, std::shared_ptr<EngineContext>) {
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_group_read_receipt_v2_message(
    const MessageBox&, std::shared_ptr<EngineContext>) {
  co_return Result<void>{};
}

}  // namespace vlim
