#include "engine/src/module/message/cancel_download.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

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

}  // namespace

boost::asio::awaitable<Result<void>> cancel_download_media_message(
    std::shared_ptr<EngineContext> engine, std::int64_t message_id) {
  if (message_id < 1) {
    co_return std::unexpected(
        record_error(kCancelDownloadTarget, EngineError::InvalidArgumentMessageId));
  }
  auto stored = co_await engine->db_agent().get_message_by_id(message_id);
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored) {
    co_return std::unexpected(
        record_error(kCancelDownloadTarget, EngineError::InvalidArgumentMessageId));
  }
  const MessageBox& message = **stored;
  if (!message.content.msg_type().is_media_msg) {
    co_return std::unexpected(
        record_error(kCancelDownloadTarget, EngineError::InvalidArgumentNotMediaMessage));
  }

  std::string unique_id = get_unique_id_from_message_id(message_id);
  MessageContext& messages = engine->message_context;
  if (co_await messages.is_file_download_handler_exist(unique_id)) {
    co_return co_await messages.operation_download(std::move(unique_id),
                                                   DownloadHandlerOperation::Cancel);
  }
  // The names come from the transfer id alone, never from the content or
  // from what the resume record lists.
  DownloadContext ctx = make_download_context(engine);
  auto folder = DownloadUtils::get_download_dir_from_msg(engine->engine_config(),
                                                         message.content.msg_type().object_name);
  co_await DownloadUtils::clear_download_cache(ctx, folder, unique_id);
  auto partial = file_service::get_downloading_temp_path(folder, unique_id);
  co_await run_file_job(*ctx.blocking, [folder = std::move(folder), partial = std::move(partial)] {
    remove_direct_child(folder, partial);
  });
  co_return Result<void>{};
}

}  // namespace vlim::message
