/*
 * Removes message rows and then stops the media downloads that belonged to them. The entry by ids
 * checks its input, takes the login open at that moment and hands both to delete_message_rows,
 * which deletes in the database first and turns to the downloads only on success. Both steps work
 * on that one login, even if another opens in between.
 */
#include "engine/src/module/message/delete_local_messages.h"

#include <algorithm>
#include <utility>

#include "common/dev_log.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/db_task_result.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim::message {

namespace {
constexpr std::string_view kDeleteTarget = "vlim::module::message";
}  // namespace

boost::asio::awaitable<Result<std::uint64_t>> delete_message_rows(
    std::shared_ptr<EngineContext> engine, std::shared_ptr<UserLogin> login,
    sqldb::MessageRows rows) {
  // The login is not moved here, because the cancel step below needs the same one.
  DbOps db = engine->db_agent().of(login);
  auto deleted = co_await or_thread_error(
      db.delete_message_rows(std::move(rows), engine->message_context.media_object_names()));
  if (!deleted) co_return std::unexpected(deleted.error());
  co_await cancel_downloads_of_deleted(engine, std::move(login), std::move(deleted->media));
  co_return deleted->conversations;
}

boost::asio::awaitable<Result<void>> delete_local_messages_by_ids(
    std::shared_ptr<EngineContext> engine, std::vector<std::int64_t> ids) {
  if (ids.empty()) {
    common::dev_log::error(kDeleteTarget, "invalid 'msg_id_vec': is empty");
    co_return std::unexpected(
        record_error(kDeleteTarget, EngineError::InvalidArgumentMessageIdVec));
  }
  // Exactly 1000 ids still pass; 1001 are refused as a whole, not cut down.
  if (ids.size() > kMaxDeleteMessageIds) {
    common::dev_log::error(kDeleteTarget, "invalid 'msg_id_vec' length: {}", ids.size());
    co_return std::unexpected(
        record_error(kDeleteTarget, EngineError::InvalidArgumentMessageIdVec));
  }
  // A single negative id refuses the whole list, while 0 passes this check.
  if (std::any_of(ids.begin(), ids.end(), [](std::int64_t id) { return id < 0; })) {
    co_return std::unexpected(record_error(kDeleteTarget, EngineError::InvalidArgumentMessageId));
  }
  // The delete and the downloads it stops are the login's open now.
  auto login = co_await engine->db_agent().login();
  auto deleted = co_await delete_message_rows(engine, std::move(login), {.ids = std::move(ids)});
  if (!deleted) co_return std::unexpected(deleted.error());
  // The conversation count is dropped here: a delete by ids reports only success or failure.
  co_return Result<void>{};
}

}  // namespace vlim::message
