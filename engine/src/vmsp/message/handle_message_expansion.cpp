// Message expansion commands: a received one changes the expansion map of
// the stored message it names and tells the host's expansion listeners; the
// acknowledgement of one the user sent writes the copy it carries.

#include <string_view>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/vmsp/message/content/message_expansion_handling.h"
#include "engine/src/vmsp/message/content/message_expansion_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

constexpr std::string_view kExpansionTarget = "vlim::vmsp::message::handle_message";

// The change a command message carries, applied in its own conversation.
boost::asio::awaitable<Result<void>> apply_expansion(const MessageBox& message,
                                                     EngineContext& engine,
                                                     const std::shared_ptr<UserLogin>& login,
                                                     bool notify) {
  const auto* content = message.content.content_as<MessageExpansionMessage>();
  if (content == nullptr) {
    co_return std::unexpected(
        record_error(kExpansionTarget, EngineError::InvalidArgumentMessageContent));
  }
  const auto conversation =
      ConversationIdentifier::new_(message.conv_type, message.target_id, message.channel_id);
  co_return co_await message_expansion::handle_message_expansion(engine, login, *content,
                                                                 conversation, notify);
}

}  // namespace

boost::asio::awaitable<Result<void>> MessageHandler::handle_message_expansion_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  co_return co_await apply_expansion(message, *engine, login, true);
}

// Of the user's own commands only an expansion change has a local effect
// once acknowledged.
bool MessageHandler::send_cmd_ack_changes_store(const MessageBox& message) {
  const MessageType& type = message.content.msg_type();
  return type.is_cmd_msg && type.object_name == MessageExpansionMessage::get_msg_type().object_name;
}

// The host hears the outcome from its own call. The change is written only
// to the store of the login the command was sent in, while that lasts: a
// send of no login has none to write to.
boost::asio::awaitable<Result<void>> MessageHandler::handle_send_cmd_message_ack(
    std::shared_ptr<EngineContext> engine, const MessageBox& message,
    std::shared_ptr<UserLogin> login) {
  if (message.content.msg_type().object_name !=
      MessageExpansionMessage::get_msg_type().object_name) {
    co_return Result<void>{};
  }
  if (!login) co_return std::unexpected(EngineError::ConnectionClosed);
  co_return co_await apply_expansion(message, *engine, login, false);
}

}  // namespace vlim
