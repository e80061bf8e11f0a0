#include "engine/src/module/message/delete_local_messages.h"

#include <algorithm>
#include <utility>

#include "common/dev_log.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim::message {

namespace {
constexpr std::string_view kDeleteTarget = "vlim::module::message";
}  // namespace

boost::asio::awaitable<Result<void>> delete_local_messages_by_ids(
    std::shared_ptr<EngineContext> engine, std::vector<std::int64_t> ids) {
  if (ids.empty()) {
    common::dev_log::error(kDeleteTarget, "invalid 'msg_id_vec': is empty");
    co_return std::unexpected(
        record_error(kDeleteTarget, EngineError::InvalidArgumentMessageIdVec));
  }
  if (ids.size() > kMaxDeleteMessageIds) {
    common::dev_log::error(kDeleteTarget, "invalid 'msg_id_vec' length: {}", ids.size());
    co_return std::unexpected(
        record_error(kDeleteTarget, EngineError::InvalidArgumentMessageIdVec));
  }
  if (std::any_of(ids.begin(), ids.end(), [](std::int64_t id) { return id < 0; })) {
    co_return std::unexpected(record_error(kDeleteTarget, EngineError::InvalidArgumentMessageId));
  }
  // The cancels wait for downloads to end: what follows them acts only in
  // the login open now. Only media messages have downloads to stop. A
  // failed read (a closed database) ends the cancels: the delete then
  // reports the failure itself.
  auto login = co_await engine->db_agent().login();
  DbOps db = engine->db_agent().of(login);
  for (const std::int64_t id : ids) {
    if (!co_await cancel_download_before_delete(engine, db, login, id)) break;
  }
  co_return co_await db.delete_messages_by_ids(std::move(ids));
}

}  // namespace vlim::message
