/*
 * Looks up single stored messages and moves a conversation's read receipt forward, through the
 * database agent. Arguments are checked before the database is touched. Calls that take a login
 * run on that login's operations, while the look-up by local id runs as a host call. A missing
 * message is an empty optional, not an error.
 */
#include "engine/src/module/message/read_receipt_status.h"

#include <algorithm>

#include "common/dev_log.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim::message {

namespace {
constexpr std::string_view kTarget = "vlim::module::message";
}  // namespace

boost::asio::awaitable<Result<std::optional<MessageBox>>> get_local_message_by_uid(
    std::shared_ptr<EngineContext> engine, std::string msg_uid, std::shared_ptr<UserLogin> login) {
  if (msg_uid.empty()) {
    common::dev_log::error(kTarget, "invalid 'msg_uid': is empty");
    co_return std::unexpected(record_error(kTarget, EngineError::InvalidArgumentMessageUid));
  }
  co_return co_await engine->db_agent().of(std::move(login)).get_message_by_uid(std::move(msg_uid));
}

boost::asio::awaitable<Result<std::optional<MessageBox>>> get_local_message_by_id(
    std::shared_ptr<EngineContext> engine, std::int64_t message_id) {
  if (message_id < 1) {
    co_return std::unexpected(record_error(kTarget, EngineError::InvalidArgumentMessageId));
  }
  co_return co_await engine->db_agent().for_host_call().get_message_by_id(message_id);
}

boost::asio::awaitable<Result<void>> update_message_read_receipt_status(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::int64_t time, std::shared_ptr<UserLogin> login) {
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    co_return checked;
  }
  if (time < 0) {
    common::dev_log::error(kTarget, "invalid 'update_time': less than 0");
    co_return std::unexpected(record_error(kTarget, EngineError::InvalidArgumentTimestamp));
  }
  // One handle serves both reads and the write, so all three use the same login.
  DbOps db = engine->db_agent().of(std::move(login));
  // Nothing later than the newest stored message can have been read.
  auto newest = co_await db.get_max_message_sent_time(conv_type, target_id, channel_id);
  if (!newest) co_return std::unexpected(newest.error());
  // With `time` 5000 and a newest message at 3000 the bound is 3000; with no stored message it is
  // 0.
  const std::int64_t bound = std::min(time, newest->value_or(0));
  auto last_receipt = co_await db.get_read_receipt_time(conv_type, target_id, channel_id);
  if (!last_receipt) co_return std::unexpected(last_receipt.error());
  // The ids are moved only here, since both reads above still need them. A conversation without a
  // receipt time passes 0.
  co_return co_await db.set_read_receipt_status(
      conv_type, std::move(target_id), std::move(channel_id), bound, last_receipt->value_or(0));
}

}  // namespace vlim::message
