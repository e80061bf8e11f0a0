#include "engine/src/module/conversation/unread_status.h"

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim::conversation {

namespace {
constexpr std::string_view kTarget = "vlim::module::conversation";
}  // namespace

boost::asio::awaitable<Result<void>> clear_messages_unread_status_by_send_time(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::int64_t time, std::shared_ptr<UserLogin> login) {
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    co_return checked;
  }
  if (time < 1) {
    co_return std::unexpected(record_error(kTarget, EngineError::InvalidArgumentTimestamp));
  }
  co_return co_await engine->db_agent().of(std::move(login)).clear_messages_unread_status_by_send_time(
      conv_type, std::move(target_id), std::move(channel_id), time);
}

}  // namespace vlim::conversation
