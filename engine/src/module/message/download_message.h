#pragma once
// Downloads of a stored message's media and of files by URL into the
// engine's download folders. Each download runs in a task of its own,
// registered under its unique id in the message context, where a pause or a
// cancel reaches it (cancel_download.h); the transfer is the engine's
// resumable downloader, or for a message the host's own download handler.
//
// Every download ends with exactly one call of its result: the saved local
// path or an error, also when the engine stops meanwhile (EngineDropped).
// Neither the result nor the progress is called under a lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/network/http/download/download_utils.h"
#include "engine/src/network/http/download/media_download_handler.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class EngineContext;

namespace message {

// The outcome of one download: the local path of the saved file, or why
// there is none.
using DownloadResult = OnceCallback<Result<std::string>>;

// Downloads the media of stored message `message_id`. Checked on the
// caller's job, in this order, each refusal going to `result`: an id below 1
// or a message that is not stored (InvalidArgumentMessageId), not Connected
// (ConnectionClosed), no database open (DatabaseNotOpened), the read's
// error, a content without media (InvalidArgumentNotMediaMessage). A
// content whose local file exists gives that path at once; one without a
// remote URL gives InvalidArgumentMediaUrl. Otherwise a task starts and
// this returns:
// - without `handler`, the engine fetches the URL into the media folder of
//   the content's kind, under the name the URL gives (a free "stem(n).ext"
//   when it is taken); a second start while one runs, or saves what it
//   fetched, gets DownloadRequestExist; one while a paused or cancelled
//   download of the message still clears up waits for that to end, so it
//   goes on from what the pause kept and the cancel deletes nothing of it;
// - with `handler`, the host fetches it; this replaces any download of the
//   message, which then ends RequestPaused.
// The saved path becomes the content's local path and is written into the
// message's row (its error is the result, the file staying saved). A pause
// ends it RequestPaused (the resume data stay for the next start), a cancel
// RequestCanceled (nothing stays).
// The download is the login's that is open at the call: it reads and writes
// that login's store only. When that login ends, or had ended before the
// task ran, the download stops at once and ends ConnectionClosed, writing
// nothing into any store: the engine's transfer leaves nothing, as a cancel,
// and a host's later reply is dropped.
boost::asio::awaitable<void> download_media_message(std::shared_ptr<EngineContext> engine,
                                                    std::int64_t message_id, DownloadResult result,
                                                    DownloadProgress progress,
                                                    std::optional<MediaDownloadHandler> handler);

// Downloads `url` into the engine's folder for files by URL, named
// `file_name` (cleaned; a taken name gets a free "stem(n).ext"), as the
// download `unique_id`. Checked on the caller's job, in this order: not
// Connected (ConnectionClosed), an empty URL (InvalidArgumentMediaUrl), an
// empty file name (InvalidArgumentFileNameEmpty), a unique id that is not
// one plain file name (InvalidArgumentUniqueId), since the download's
// temporary files are named after it. Then a task starts and this returns;
// a second start of an id is refused or waits as for a message. Pause and
// cancel as for a message; what a paused or interrupted download of the id
// left is resumed. `id` New: the engine made the id for this download just
// now, so no file of an earlier run can bear it and none is looked for.
enum class DownloadId : std::uint8_t { Given, New };
boost::asio::awaitable<void> download_file_with_unique_id(std::shared_ptr<EngineContext> engine,
                                                          std::string url, std::string file_name,
                                                          std::string unique_id,
                                                          DownloadResult result,
                                                          DownloadProgress progress,
                                                          DownloadId id = DownloadId::Given);

}  // namespace message
}  // namespace vlim
