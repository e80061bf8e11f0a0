#include "engine/src/module/message/cancel_download.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "common/dev_log.h"
#include "common/path_component.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/network/http/uploader/file_service/download_jobs.h"
#include "engine/src/network/http/uploader/file_service/download_utils.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim::message {

namespace {

constexpr std::string_view kCancelDownloadTarget = "vlim::module::message";

// Deletes `path` only when it names an entry right inside `folder` (a link
// there goes, never what it points to).
void remove_direct_child(const std::filesystem::path& folder, const std::filesystem::path& path) {
  const auto name = path.filename();
  if (path.parent_path() != folder || name.empty() || name == "." || name == "..") return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The stored media message `message_id`, as the control operations check it.
boost::asio::awaitable<Result<MessageBox>> stored_media_message(EngineContext& engine,
                                                                std::int64_t message_id) {
  if (message_id < 1) {
    co_return std::unexpected(
        record_error(kCancelDownloadTarget, EngineError::InvalidArgumentMessageId));
  }
  auto stored = co_await engine.db_agent().for_host_call().get_message_by_id(message_id);
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored) {
    co_return std::unexpected(
        record_error(kCancelDownloadTarget, EngineError::InvalidArgumentMessageId));
  }
  if (!(*stored)->content.msg_type().is_media_msg) {
    co_return std::unexpected(
        record_error(kCancelDownloadTarget, EngineError::InvalidArgumentNotMediaMessage));
  }
  co_return std::move(**stored);
}

}  // namespace

Result<void> check_download_unique_id(std::string_view unique_id) {
  if (common::is_plain_path_component(unique_id)) return {};
  if (unique_id.empty()) {
    common::dev_log::error(kCancelDownloadTarget, "invalid 'unique_id': is empty");
  } else {
    common::dev_log::error(kCancelDownloadTarget, "invalid 'unique_id': not a plain file name");
  }
  return std::unexpected(record_error(kCancelDownloadTarget, EngineError::InvalidArgumentUniqueId));
}

boost::asio::awaitable<void> clear_download_leftovers(DownloadContext ctx,
                                                      std::filesystem::path folder,
                                                      std::string unique_id) {
  // The names come from the unique id alone, never from what the resume
  // record lists.
  auto partial = file_service::get_downloading_temp_path(folder, unique_id);
  co_await DownloadUtils::clear_download_cache(ctx, folder, std::move(unique_id));
  co_await run_file_job(*ctx.blocking, [folder = std::move(folder), partial = std::move(partial)] {
    remove_direct_child(folder, partial);
  });
}

namespace {

// Cancels the download `unique_id`: a running one gets Cancel and clears up
// itself. Else what downloads of the id left in `folder` is deleted, once
// those still ending (paused, cancelled, or saving what they fetched) have
// ended, so that nothing of theirs is left behind and nothing of a later
// start is deleted: a start meanwhile waits for the clear-up.
boost::asio::awaitable<void> cancel_or_clear(std::shared_ptr<EngineContext> engine,
                                             std::string unique_id, std::filesystem::path folder) {
  auto clearing = engine->message_context.cancel_download_or_take(unique_id);
  if (!clearing) co_return;
  co_await clearing->earlier_ended();
  co_await clear_download_leftovers(make_download_context(engine), std::move(folder),
                                    std::move(unique_id));
  clearing->release();
}

}  // namespace

boost::asio::awaitable<void> cancel_download_of(std::shared_ptr<EngineContext> engine,
                                                std::int64_t message_id,
                                                const MessageBox& message) {
  auto folder = DownloadUtils::get_download_dir_from_msg(engine->engine_config(),
                                                         message.content.msg_type().object_name);
  co_await cancel_or_clear(std::move(engine), get_unique_id_from_message_id(message_id),
                           std::move(folder));
}

boost::asio::awaitable<Result<void>> cancel_download_media_message(
    std::shared_ptr<EngineContext> engine, std::int64_t message_id) {
  auto message = co_await stored_media_message(*engine, message_id);
  if (!message) co_return std::unexpected(message.error());
  co_await cancel_download_of(std::move(engine), message_id, *message);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> cancel_download_before_delete(
    std::shared_ptr<EngineContext> engine, DbOps db, std::int64_t message_id) {
  if (message_id < 1) co_return Result<void>{};
  auto stored = co_await db.get_message_by_id(message_id);
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored || !(*stored)->content.msg_type().is_media_msg) co_return Result<void>{};
  co_await cancel_download_of(std::move(engine), message_id, **stored);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> pause_download_media_message(
    std::shared_ptr<EngineContext> engine, std::int64_t message_id) {
  auto message = co_await stored_media_message(*engine, message_id);
  if (!message) co_return std::unexpected(message.error());
  std::string unique_id = get_unique_id_from_message_id(message_id);
  MessageContext& downloads = engine->message_context;
  if (!co_await downloads.is_file_download_handler_exist(unique_id)) {
    co_return std::unexpected(
        record_error(kCancelDownloadTarget, EngineError::InvalidArgumentMessageId));
  }
  co_return co_await downloads.operation_download(std::move(unique_id),
                                                  DownloadHandlerOperation::Pause);
}

boost::asio::awaitable<Result<void>> cancel_download_file(std::shared_ptr<EngineContext> engine,
                                                          std::string unique_id) {
  if (auto plain = check_download_unique_id(unique_id); !plain) co_return plain;
  auto folder = DownloadUtils::get_download_dir_from_url(engine->engine_config());
  co_await cancel_or_clear(std::move(engine), std::move(unique_id), std::move(folder));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> pause_download_file(std::shared_ptr<EngineContext> engine,
                                                         std::string unique_id) {
  if (auto plain = check_download_unique_id(unique_id); !plain) co_return plain;
  co_return co_await engine->message_context.operation_download(std::move(unique_id),
                                                                DownloadHandlerOperation::Pause);
}

}  // namespace vlim::message
