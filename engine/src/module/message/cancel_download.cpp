#include "engine/src/module/message/cancel_download.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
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
std::string media_files_owner(std::string_view app_key, std::string_view user_id,
                              std::string_view message_uid) {
  return download_owner({"message", app_key, user_id, message_uid});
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
  return file_service::owned_partial_path(
      folder, get_unique_id_from_message_id(message.id),
      media_files_owner(config.builder_param.app_key, user_id, message.msg_uid));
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

// The downloads of `ids` to clear up after: of each id (the first time it
// comes), a running download gets Cancel and clears up itself; else a lease
// is taken, under which what downloads of the id left is deleted once those
// still ending (paused, cancelled, or saving what they fetched) have ended,
// so that nothing of theirs is left behind and nothing of a later start is
// deleted: a start meanwhile waits for the clear-up. Completes once those
// have ended; the caller releases the leases after its clear-up.
struct ToClear {
  std::vector<std::size_t> indexes;  // in `ids`
  std::vector<MessageContext::DownloadLease> leases;
};
boost::asio::awaitable<ToClear> leases_to_clear(EngineContext& engine,
                                                const std::vector<std::string>& ids) {
  ToClear out;
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A second lease of one id would wait for the first, held here.
    if (!seen.insert(ids[i]).second) continue;
    auto lease = engine.message_context.cancel_download_or_take(ids[i]);
    if (!lease) continue;
    out.indexes.push_back(i);
    out.leases.push_back(std::move(*lease));
  }
  for (const auto& lease : out.leases) {
    if (lease.after_earlier()) co_await lease.earlier_ended();
  }
  co_return out;
}

// Cancels the downloads `unique_ids`, whose files are at `partials`, as
// leases_to_clear says. The same owner's download running in another engine
// or process holds the owner's lock: its files stay its own. All the file
// work is one job on the blocking pool.
boost::asio::awaitable<void> cancel_or_clear(std::shared_ptr<EngineContext> engine,
                                             std::vector<std::string> unique_ids,
                                             std::vector<std::filesystem::path> partials) {
  auto to_clear = co_await leases_to_clear(*engine, unique_ids);
  if (to_clear.leases.empty()) co_return;
  co_await run_file_job(
      engine->blocking(), [indexes = std::move(to_clear.indexes),
                           unique_ids = std::move(unique_ids), partials = std::move(partials)] {
        for (const std::size_t i : indexes) {
          if (auto lock = file_service::DownloadLock::take(partials[i])) {
            clear_download_leftovers(partials[i], unique_ids[i]);
          } else {
            file_service::clear_id_leftovers(partials[i].parent_path(), unique_ids[i]);
          }
        }
      });
  for (auto& lease : to_clear.leases) lease.release();
}

// The files of the downloads of `login`'s user; without a login no files
// are this user's (a running download is still cancelled).
std::string user_of(const std::shared_ptr<UserLogin>& login) {
  return login ? login->user_id() : std::string();
}

// A deleted media row whose downloads' leftovers are to go.
struct DeletedDownload {
  std::string unique_id;
  std::string msg_uid;
};

// Blocking: deletes what downloads of the deleted rows `rows` by the owners
// `owner_of` names left in `folder`, the folder of their kind. One listing
// of the folder finds them, each name in it matched against the names the
// rows' files have (their ids, then their owner's): a row whose id has no
// file costs no call at all, a folder of many files one pass, and the
// owners' locks are taken through one open of the lock file, for the rows
// that have files. A row's files under a lock another holds (the same
// owner's download in another engine or process) stay.
template <class OwnerOf>
void clear_deleted_in(const std::filesystem::path& folder, const std::vector<DeletedDownload>& rows,
                      const OwnerOf& owner_of) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    // No folder: nothing of any row. One that cannot be read is cleared
    // row by row, as a cancel clears it.
    if (errno == ENOENT || errno == ENOTDIR) return;
    for (const auto& row : rows) {
      const auto partial = file_service::owned_partial_path(folder, row.unique_id, owner_of(row));
      if (auto lock = file_service::DownloadLock::take(partial)) {
        clear_download_leftovers(partial, row.unique_id);
      } else {
        file_service::clear_id_leftovers(folder, row.unique_id);
      }
    }
    return;
  }
  // A row's files are named "<id>.<owner>" (owned_download_name) and, by
  // an older version, "<id>" (clear_id_leftovers, which its record leads).
  std::vector<std::string> id_parts;
  id_parts.reserve(rows.size());
  std::unordered_map<std::string_view, std::size_t> by_id_part;
  std::unordered_map<std::string_view, std::size_t> by_id;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    id_parts.push_back(file_service::owned_download_name(rows[i].unique_id, ""));
    by_id_part.emplace(id_parts.back(), i);
    by_id.emplace(rows[i].unique_id, i);
  }
  // Each row's own name, made once one of its id's files is listed.
  std::vector<std::string> names(rows.size());
  std::vector<bool> owned(rows.size()), old_record(rows.size());
  while (const dirent* entry = ::readdir(dir)) {
    const auto file = download_file_name_of(entry->d_name);
    if (!file) continue;
    if (file->kind == DownloadFileKind::Record) {
      if (auto it = by_id.find(file->name); it != by_id.end()) {
        old_record[it->second] = true;
        continue;
      }
    }
    const auto dot = file->name.rfind('.');
    if (dot == std::string_view::npos) continue;
    const auto it = by_id_part.find(file->name.substr(0, dot + 1));
    if (it == by_id_part.end()) continue;
    // Another owner's files of the id (another user's row of the same
    // number) share its id part: the owner tells them apart.
    const std::size_t i = it->second;
    if (names[i].empty()) {
      names[i] = file_service::owned_download_name(rows[i].unique_id, owner_of(rows[i]));
    }
    if (names[i] == file->name) owned[i] = true;
  }
  ::closedir(dir);
  std::optional<Result<file_service::DownloadLocks>> locks;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!owned[i]) {
      if (old_record[i]) file_service::clear_id_leftovers(folder, rows[i].unique_id);
      continue;
    }
    const auto partial = file_service::get_downloading_temp_path(folder, names[i]);
    if (!locks) locks = file_service::DownloadLocks::open(partial);
    if (*locks && (**locks).take(partial)) {
      clear_download_leftovers(partial, rows[i].unique_id);
    } else {
      file_service::clear_id_leftovers(folder, rows[i].unique_id);
    }
  }
}

}  // namespace

boost::asio::awaitable<void> cancel_download_of(std::shared_ptr<EngineContext> engine,
                                                std::shared_ptr<UserLogin> login,
                                                std::int64_t message_id,
                                                const MessageBox& message) {
  if (!login) login = co_await engine->db_agent().login();
  auto partial = media_partial_path(engine->engine_config(), user_of(login), message);
  co_await cancel_or_clear(std::move(engine), {get_unique_id_from_message_id(message_id)},
                           {std::move(partial)});
}

boost::asio::awaitable<void> cancel_downloads_of_deleted(std::shared_ptr<EngineContext> engine,
                                                         std::shared_ptr<UserLogin> login,
                                                         std::vector<sqldb::StoredMedia> media) {
  if (media.empty()) co_return;
  std::vector<std::string> ids;
  ids.reserve(media.size());
  for (const auto& message : media) ids.push_back(get_unique_id_from_message_id(message.id));
  auto to_clear = co_await leases_to_clear(*engine, ids);
  if (to_clear.leases.empty()) co_return;
  // The rows to clear by the folder of their kind: a few folders for any
  // number of rows.
  std::vector<std::pair<std::filesystem::path, std::vector<DeletedDownload>>> folders;
  std::unordered_map<std::string, std::size_t> folder_of_kind;
  const EngineConfig& config = engine->engine_config();
  for (const std::size_t i : to_clear.indexes) {
    auto [it, fresh] = folder_of_kind.try_emplace(media[i].object_name, folders.size());
    if (fresh) {
      folders.emplace_back(DownloadUtils::get_download_dir_from_msg(config, media[i].object_name),
                           std::vector<DeletedDownload>{});
    }
    folders[it->second].second.push_back({std::move(ids[i]), std::move(media[i].msg_uid)});
  }
  co_await run_file_job(engine->blocking(),
                        [folders = std::move(folders), app_key = config.builder_param.app_key,
                         user_id = user_of(login)] {
                          const auto owner_of = [&](const DeletedDownload& row) {
                            return media_files_owner(app_key, user_id, row.msg_uid);
                          };
                          for (const auto& [folder, rows] : folders)
                            clear_deleted_in(folder, rows, owner_of);
                        });
  for (auto& lease : to_clear.leases) lease.release();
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
  co_await cancel_or_clear(std::move(engine), {std::move(unique_id)}, {std::move(partial)});
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> pause_download_file(std::shared_ptr<EngineContext> engine,
                                                         std::string unique_id) {
  if (auto plain = check_download_unique_id(unique_id); !plain) co_return plain;
  co_return co_await engine->message_context.operation_download(std::move(unique_id),
                                                                DownloadHandlerOperation::Pause);
}

}  // namespace vlim::message
