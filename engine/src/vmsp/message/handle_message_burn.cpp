// Received burn notices: the peer ended burn-after-reading for the messages
// it lists. They are burned in a task of their own, so that the receiving
// path goes on at once.

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "engine/src/destruct/destruct_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/vmsp/message/content/burn_notice_message.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

boost::asio::awaitable<void> burn_listed(std::shared_ptr<EngineContext> engine, MessageBox notice) {
  co_await engine->destruct_context().handle_burn_notice_message(engine, std::move(notice));
}

}  // namespace

boost::asio::awaitable<Result<void>> MessageHandler::handle_burn_notice_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  // Another content under this name, or an empty list, burns nothing.
  const auto* content = message.content.content_as<BurnNoticeMessage>();
  if (content == nullptr || content->burn_message_uid_vec.empty()) co_return Result<void>{};
  spawn(co_await boost::asio::this_coro::executor, burn_listed(std::move(engine), message),
        "burn notice");
  co_return Result<void>{};
}

}  // namespace vlim
