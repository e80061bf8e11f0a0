// Received burn notices: the peer ended burn-after-reading for the messages
// it lists. The burn is part of the notice's handling, in the login the
// notice came in: a burn that failed for a cause that may pass gives that
// failure, so that the notice's cursor stays below it and the pull that
// brings it again burns what is left.

#include <string_view>
#include <utility>

#include "engine/src/destruct/destruct_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/vmsp/message/content/burn_notice_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {
constexpr std::string_view kBurnNoticeTarget = "vlim::vmsp::message::handle_message_burn";
}  // namespace

boost::asio::awaitable<Result<void>> MessageHandler::handle_burn_notice_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  const auto* content = message.content.content_as<BurnNoticeMessage>();
  if (content == nullptr) {
    co_return std::unexpected(
        record_error(kBurnNoticeTarget, EngineError::InvalidArgumentMessageContent));
  }
  if (content->burn_message_uid_vec.empty()) co_return Result<void>{};
  co_return co_await engine->destruct_context().handle_burn_notice_message(engine, message,
                                                                           std::move(login));
}

}  // namespace vlim
