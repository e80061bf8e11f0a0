// Received delivery reports: the peer's device got private messages the user
// sent. Stored as their status and delivery time, in the report's own
// conversation only.

#include <string_view>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/delivered_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {
constexpr std::string_view kDeliveryTarget = "vlim::vmsp::message::handle_message_delivery";
}  // namespace

boost::asio::awaitable<Result<void>> MessageHandler::handle_delivered_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  const auto* content = message.content.content_as<DeliveredMessage>();
  if (content == nullptr) {
    co_return std::unexpected(
        record_error(kDeliveryTarget, EngineError::InvalidArgumentMessageContent));
  }
  // A report counts only in the conversation of the command that carries
  // it (the peer who sent it, or the one the user's other device names as
  // its target), whichever target its entries name: no peer marks the
  // messages of another. A command of any other conversation names no
  // private message.
  if (message.conv_type != ConversationType::Private) co_return Result<void>{};
  // An empty list is a warning and a success, with or without a database.
  co_return co_await engine->db_agent()
      .of(std::move(login))
      .set_message_deliver_time(message.target_id, message.channel_id,
                                content->delivered_message_vec);
}

}  // namespace vlim
