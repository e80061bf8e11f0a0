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

boost::asio::awaitable<std::vector<sqldb::StoredMedia>> media_to_delete(const EngineContext& engine,
                                                                        DbOps db,
                                                                        sqldb::MessageRows rows) {
  auto names = engine.message_context.media_object_names();
  if (names.empty()) co_return std::vector<sqldb::StoredMedia>{};
  auto media = co_await db.get_media_messages(std::move(rows), std::move(names));
  if (!media) co_return std::vector<sqldb::StoredMedia>{};
  co_return std::move(*media);
}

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
  // The delete and the downloads it stops are the login's open now.
  auto login = co_await engine->db_agent().login();
  DbOps db = engine->db_agent().of(login);
  auto media = co_await media_to_delete(*engine, db, sqldb::MessageRows{.ids = ids});
  auto deleted = co_await db.delete_messages_by_ids(std::move(ids));
  if (deleted) co_await cancel_downloads_of_deleted(engine, login, std::move(media));
  co_return deleted;
}

}  // namespace vlim::message
