#pragma once
// Pausing and cancelling downloads (download_message.h) by their unique id:
// the operation reaches the running download through its control channel,
// and the download clears up itself. A cancel without a running download
// removes what an interrupted one of the same owner left.
//
// A download's files are its owner's by name (file_service::owned_partial_path):
// a message's media is the user's that asked for it (the app, the user, the
// message's uid), a file by URL the app's. A file folder may be shared by
// several engines and processes; nothing here opens, clears or resumes
// another owner's files, and an owner's files are touched only under its
// file_service::DownloadLock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/storage/sqldb/message_rows.h"

namespace vlim {

class EngineContext;
struct DownloadContext;
struct EngineConfig;
struct MessageBox;
class UserLogin;

namespace message {

// The partial file of the download of stored message `message`'s media by
// the user `user_id`, in the media folder of its kind; the rest of its files
// are named after it.
[[nodiscard]] std::filesystem::path media_partial_path(const EngineConfig& config,
                                                       std::string_view user_id,
                                                       const MessageBox& message);
// The same for the stored media message as a delete reads it.
[[nodiscard]] std::filesystem::path media_partial_path(const EngineConfig& config,
                                                       std::string_view user_id,
                                                       const sqldb::StoredMedia& message);
// The partial file of the file download `unique_id` (a plain file name), in
// the folder of files by URL.
[[nodiscard]] std::filesystem::path file_partial_path(const EngineConfig& config,
                                                      std::string_view unique_id);

// For the stored media message `message_id`: a running download of its media
// (registered under the message's transfer id) gets Cancel and clears up
// itself. Without one, what an interrupted download of it by the logged-in
// user left (clear_download_leftovers) is deleted from the message's
// download folder, and nothing outside it; failures to delete are ignored.
// A download of the id that is still ending (paused, cancelled, or saving
// its file) is waited for first, and a start of the id waits for this
// clear-up. The same user's download running in another engine or process
// keeps its files.
// InvalidArgumentMessageId for an id below 1 or a message that is not
// stored, InvalidArgumentNotMediaMessage, or the read's error
// (DatabaseNotOpened among them).
boost::asio::awaitable<Result<void>> cancel_download_media_message(
    std::shared_ptr<EngineContext> engine, std::int64_t message_id);

// The same cancel for the media message `message`, stored as `message_id`
// in the store of `login` (the open login for none), which the caller has
// read itself.
boost::asio::awaitable<void> cancel_download_of(std::shared_ptr<EngineContext> engine,
                                                std::shared_ptr<UserLogin> login,
                                                std::int64_t message_id, const MessageBox& message);

// Once the stored media messages `media` are deleted from the store of
// `login`: the same cancel for each (one per message), whose downloads left
// nothing for a row that is gone. What interrupted downloads of them by
// `login`'s user left is deleted in one job on the blocking pool, once the
// downloads of those ids still ending have ended: one listing of the
// folder of each kind finds it, so a message whose id has no file there
// costs no file call, and the owners' locks are taken through one open of
// the folder's lock file.
boost::asio::awaitable<void> cancel_downloads_of_deleted(std::shared_ptr<EngineContext> engine,
                                                         std::shared_ptr<UserLogin> login,
                                                         std::vector<sqldb::StoredMedia> media);

// The same checks as cancel_download_media_message; a running download gets Pause
// (DownloadTaskNotExist when it is ending or no longer listens). Without one:
// InvalidArgumentMessageId.
boost::asio::awaitable<Result<void>> pause_download_media_message(
    std::shared_ptr<EngineContext> engine, std::int64_t message_id);

// The file download `unique_id` gets Cancel, as a message's does; without
// one, what an interrupted one of this app left in the folder of files by
// URL is deleted. A unique id that is not one plain file name is
// InvalidArgumentUniqueId.
boost::asio::awaitable<Result<void>> cancel_download_file(std::shared_ptr<EngineContext> engine,
                                                          std::string unique_id);

// The file download `unique_id` gets Pause; DownloadTaskNotExist when none
// runs or it is ending. InvalidArgumentUniqueId as for the cancel.
boost::asio::awaitable<Result<void>> pause_download_file(std::shared_ptr<EngineContext> engine,
                                                         std::string unique_id);

// Refuses, with its developer-log lines, a download unique id that is not
// one plain file name (empty, ".", "..", a separator, a control character):
// the download's temporary files are named after it.
[[nodiscard]] Result<void> check_download_unique_id(std::string_view unique_id);

// Blocking: deletes what the download into `partial` left (its part files,
// its resume record, its staging file and the partial file) and what an
// older version left of the download `unique_id` beside it under the id's
// own names (file_service::clear_id_leftovers), nothing else; failures are
// ignored. The caller holds the lock of `partial`'s owner.
void clear_download_leftovers(const std::filesystem::path& partial, std::string_view unique_id);

}  // namespace message
}  // namespace vlim
