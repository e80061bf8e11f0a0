// Received intercept notices: the server blocked a message; the host hears
// which one and why.

#include <string>
#include <string_view>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/vmsp/message/block_message_info.h"
#include "engine/src/vmsp/message/content/block_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {
constexpr std::string_view kBlockTarget = "vlim::vmsp::message::handle_message_block";
}  // namespace

// The outcome goes only to the host: nothing is stored here, so `login` plays no part in the
// result.
boost::asio::awaitable<Result<void>> MessageHandler::handle_block_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  const auto* content = message.content.content_as<BlockMessage>();
  if (content == nullptr) {
    co_return std::unexpected(
        record_error(kBlockTarget, EngineError::InvalidArgumentMessageContent));
  }
  // The conversation comes from the notice's own box, while the blocked message is named by the
  // uid inside the content.
  MessageBlockInfo info(message.conv_type, message.target_id, message.channel_id,
                        content->block_msg_uid, content->msg_block_type, content->source_type,
                        content->source_content);
  // Both levels are optional, so each is tested before it is read; without an extra, `info` stays
  // as constructed.
  if (content->base_info && content->base_info->base_extra) {
    info.set_extra(*content->base_info->base_extra);
  }
  // Replacing the listener waits for this call.
  auto listener = co_await engine->status_manager().get_message_blocked_listener_lock();
  // Runs in this coroutine with the guard still held, so a slow callback delays the handler too.
  // With no listener set, the notice is dropped and still counts as success.
  if (*listener) (**listener)(std::move(info));
  co_return Result<void>{};
}

}  // namespace vlim
