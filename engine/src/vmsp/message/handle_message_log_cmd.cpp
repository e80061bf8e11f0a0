// Received log-upload commands. Only the service's own system account may
// ask for the device's logs: the command must come in a System conversation
// from that account, for this engine's platform. The logger stores it and
// uploads on threads of its own, so it is handed over, not waited for.

#include <string>
#include <string_view>
#include <utility>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/message/content/log_cmd_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "logger/src/log/log_cmd.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace {

constexpr std::string_view kLogCmdTarget = "vlim::vmsp::message::handle_message_log_cmd";

// The user of the last connection; empty when none is stored or the store
// cannot be read (the command still goes to the logger).
boost::asio::awaitable<std::string> log_cmd_user_id(const EngineContext& engine) {
  auto store = engine.global_store();
  if (!store) co_return std::string();
  co_return (co_await store->get_login_cache_user_id()).value_or(std::string());
}

}  // namespace

boost::asio::awaitable<Result<void>> MessageHandler::handle_log_cmd_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  const EngineConfig& config = engine->engine_config();
  if (message.conv_type != ConversationType::System) co_return Result<void>{};
  // Without a configured account no sender matches, the empty one neither.
  if (config.system_account_id.empty() || message.sender_id != config.system_account_id) {
    co_return Result<void>{};
  }
  const auto* content = message.content.content_as<LogCmdMessage>();
  if (content == nullptr) {
    co_return std::unexpected(
        record_error(kLogCmdTarget, EngineError::InvalidArgumentMessageContent));
  }
  if (content->platform != to_string(config.builder_param.platform)) co_return Result<void>{};

  logging::LogCmd cmd{
      .log_id = content->log_id,
      .start_time = content->start_time,
      .end_time = content->end_time,
      .platform = content->platform,
      .uri = content->uri,
      .user_id = co_await log_cmd_user_id(*engine),
      .sdk_ver = config.sdk_version,
      .device_id = co_await config.get_device_id(),
      .device_info = engine->get_device_info_for_log(),
  };
  engine->logger->handle_recv_log_cmd_msg(std::move(cmd));
  co_return Result<void>{};
}

}  // namespace vlim
