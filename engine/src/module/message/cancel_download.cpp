#include "engine/src/module/message/cancel_download.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/dev_log.h"
#include "common/path_component.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/message_context.h"
#include "engine/src/network/http/download/download_jobs.h"
#include "engine/src/network/http/download/download_utils.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim::message {

namespace {

constexpr std::string_view kCancelDownloadTarget = "vlim::module::message";

// Whose the files of a message's media download are: the user's that asked,
// for that message of the app. A message's row id is in the files' names.
std::string media_files_owner(const EngineConfig& config, std::string_view user_id,
                              std::string_view message_uid) {
  return download_owner({"message", config.builder_param.app_key, user_id, message_uid});
}

// A file download writes into no user's store: its files are the app's.
std::string file_files_owner(const EngineConfig& config) {
  return download_owner({"file", config.builder_param.app_key});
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

std::filesystem::path media_partial_path(const EngineConfig& config, std::string_view user_id,
                                         const MessageBox& message) {
  return media_partial_path(
      config, user_id,
      {message.message_id, message.content.msg_type().object_name, message.message_uid});
}

std::filesystem::path media_partial_path(const EngineConfig& config, std::string_view user_id,
                                         const sqldb::StoredMedia& message) {
  auto folder = DownloadUtils::get_download_dir_from_msg(config, message.object_name);
  return file_service::owned_partial_path(folder, get_unique_id_from_message_id(message.id),
                                          media_files_owner(config, user_id, message.msg_uid));
}

std::filesystem::path file_partial_path(const EngineConfig& config, std::string_view unique_id) {
  return file_service::owned_partial_path(DownloadUtils::get_download_dir_from_url(config),
                                          unique_id, file_files_owner(config));
}

void clear_download_leftovers(const std::filesystem::path& partial, std::string_view unique_id) {
  file_service::clear_parts(partial);
  ::unlink(partial.c_str());
  file_service::clear_id_leftovers(partial.parent_path(), unique_id);
}

namespace {

// A download to cancel: its unique id and its owner's partial file.
struct Cancelled {
  std::string unique_id;
  std::filesystem::path partial;
};

// Cancels each download of `downloads` (one per unique id): a running one
// gets Cancel and clears up itself. Else what downloads of the id left at
// its partial file is deleted, once those still ending (paused, cancelled,
// or saving what they fetched) have ended, so that nothing of theirs is
// left behind and nothing of a later start is deleted: a start meanwhile
// waits for the clear-up. The same owner's download running in another
// engine or process holds the owner's lock: its files stay its own. All the
// file work is one job on the blocking pool, so that many downloads cost
// one hand-over.
boost::asio::awaitable<void> cancel_or_clear(std::shared_ptr<EngineContext> engine,
                                             std::vector<Cancelled> downloads) {
  std::vector<MessageContext::DownloadLease> leases;
  std::vector<Cancelled> clearing;
  std::unordered_set<std::string> seen;
  for (auto& download : downloads) {
    // A second lease of one id would wait for the first, held here.
    if (!seen.insert(download.unique_id).second) continue;
    auto lease = engine->message_context.cancel_download_or_take(download.unique_id);
    if (!lease) continue;
    leases.push_back(std::move(*lease));
    clearing.push_back(std::move(download));
  }
  if (leases.empty()) co_return;
  for (const auto& lease : leases) co_await lease.earlier_ended();
  co_await run_file_job(engine->blocking(), [clearing = std::move(clearing)] {
    for (const auto& [unique_id, partial] : clearing) {
      if (auto lock = file_service::DownloadLock::take(partial)) {
        clear_download_leftovers(partial, unique_id);
      } else {
        file_service::clear_id_leftovers(partial.parent_path(), unique_id);
      }
    }
  });
  for (auto& lease : leases) lease.release();
}

// The files of the downloads of `login`'s user; without a login no files
// are this user's (a running download is still cancelled).
std::string user_of(const std::shared_ptr<UserLogin>& login) {
  return login ? login->user_id() : std::string();
}

}  // namespace

boost::asio::awaitable<void> cancel_download_of(std::shared_ptr<EngineContext> engine,
                                                std::shared_ptr<UserLogin> login,
                                                std::int64_t message_id,
                                                const MessageBox& message) {
  if (!login) login = co_await engine->db_agent().login();
  auto partial = media_partial_path(engine->engine_config(), user_of(login), message);
  std::vector<Cancelled> one;
  one.push_back({get_unique_id_from_message_id(message_id), std::move(partial)});
  co_await cancel_or_clear(std::move(engine), std::move(one));
}

boost::asio::awaitable<void> cancel_downloads_of_deleted(std::shared_ptr<EngineContext> engine,
                                                         std::shared_ptr<UserLogin> login,
                                                         std::vector<sqldb::StoredMedia> media) {
  if (media.empty()) co_return;
  const std::string user_id = user_of(login);
  std::vector<Cancelled> downloads;
  downloads.reserve(media.size());
  for (const auto& message : media) {
    downloads.push_back({get_unique_id_from_message_id(message.id),
                         media_partial_path(engine->engine_config(), user_id, message)});
  }
  co_await cancel_or_clear(std::move(engine), std::move(downloads));
}

boost::asio::awaitable<Result<void>> cancel_download_media_message(
    std::shared_ptr<EngineContext> engine, std::int64_t message_id) {
  auto message = co_await stored_media_message(*engine, message_id);
  if (!message) co_return std::unexpected(message.error());
  // The open login, whose store the message was read from in this call's
  // turn.
  co_await cancel_download_of(std::move(engine), nullptr, message_id, *message);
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
  auto partial = file_partial_path(engine->engine_config(), unique_id);
  std::vector<Cancelled> one;
  one.push_back({std::move(unique_id), std::move(partial)});
  co_await cancel_or_clear(std::move(engine), std::move(one));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> pause_download_file(std::shared_ptr<EngineContext> engine,
                                                         std::string unique_id) {
  if (auto plain = check_download_unique_id(unique_id); !plain) co_return plain;
  co_return co_await engine->message_context.operation_download(std::move(unique_id),
                                                                DownloadHandlerOperation::Pause);
}

}  // namespace vlim::message
