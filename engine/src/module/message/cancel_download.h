#pragma once
// Pausing and cancelling downloads (download_message.h) by their unique id:
// the operation reaches the running download through its control channel,
// and the download clears up itself. A cancel without a running download
// removes what an interrupted one left.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

class DbOps;
class EngineContext;
struct DownloadContext;
struct MessageBox;

namespace message {

// For the stored media message `message_id`: a running download of its media
// (registered under the message's transfer id) gets Cancel and clears up
// itself. Without one, the partial file, the part files and the resume
// record named after the transfer id are deleted from the message's download
// folder, and nothing outside it; failures to delete are ignored. A download
// of the id that is still ending (paused, cancelled, or saving its file) is
// waited for first, and a start of the id waits for this clear-up.
// InvalidArgumentMessageId for an id below 1 or a message that is not
// stored, InvalidArgumentNotMediaMessage, or the read's error
// (DatabaseNotOpened among them).
boost::asio::awaitable<Result<void>> cancel_download_media_message(
    std::shared_ptr<EngineContext> engine, std::int64_t message_id);

// The same cancel for the media message `message`, stored as `message_id`,
// which the caller has read itself.
boost::asio::awaitable<void> cancel_download_of(std::shared_ptr<EngineContext> engine,
                                                std::int64_t message_id, const MessageBox& message);

// Before a delete by id: the same cancel for a media message stored in `db`,
// and nothing, without a record, for an id below 1, a message that is not
// stored or one without media (none has a download to cancel). Fails only
// with the read's error (which the database agent records).
boost::asio::awaitable<Result<void>> cancel_download_before_delete(
    std::shared_ptr<EngineContext> engine, DbOps db, std::int64_t message_id);

// The same checks as cancel_download_media_message; a running download gets Pause
// (DownloadTaskNotExist when it is ending or no longer listens). Without one:
// InvalidArgumentMessageId.
boost::asio::awaitable<Result<void>> pause_download_media_message(
    std::shared_ptr<EngineContext> engine, std::int64_t message_id);

// The file download `unique_id` gets Cancel, as a message's does; without
// one, its leftovers in the folder of files by URL are deleted. A unique id
// that is not one plain file name is InvalidArgumentUniqueId.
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

// Deletes what a download of `unique_id` left in `folder`: its part files,
// its resume record and its partial file, nothing else; failures are
// ignored.
boost::asio::awaitable<void> clear_download_leftovers(DownloadContext ctx,
                                                      std::filesystem::path folder,
                                                      std::string unique_id);

}  // namespace message
}  // namespace vlim
