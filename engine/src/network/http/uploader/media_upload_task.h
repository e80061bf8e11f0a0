#pragma once
// The upload of a media message's file inside its send task: through the
// object stores the navigation data lists, one after another until one
// yields a download URL, or through an upload function of the host's own.
//
// The send task races either task against the message's cancel signal and
// drops it wherever it stands when the cancel wins; every step tolerates
// that. Nothing is undone at a store: a file may end up in more than one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class EngineContext;
class FileService;
struct MessageBox;
struct UploadContext;
struct UploadOption;

namespace common {
class UniqueFd;
}

// The send task's progress callback: a copy of the message (as it was when
// the upload started) and a whole percentage.
using MediaUploadProgress = std::function<void(MessageBox, std::uint8_t)>;

// Uploads the local file of `message`'s content and writes the download URL
// into the content. The message's media name is taken from the file's name
// when it has none, and stays written even when the upload fails.
// The progress callback sees 0 when a store has given its upload token, then
// that store's rising values up to 100.
//
// Failures, in the order they are checked: InvalidArgumentMediaLocalPath (no
// local path, not a regular file, no usable file name), NaviReqFailed (no
// store list), DatabaseNotOpened (no user), the file cannot be opened,
// UploadMediaFailed (no store gave a URL). `engine` and `message` must
// outlive the awaited task.
boost::asio::awaitable<Result<void>> media_message_upload_task(
    std::shared_ptr<EngineContext> engine, MessageBox& message, MediaUploadProgress progress);

// One store attempt: upload token, the file (read from its first byte through
// `file`), download URL. None when a step fails; the URL as the server gave
// it otherwise (maybe empty).
boost::asio::awaitable<std::optional<std::string>> upload_file_task(
    FileService& store, const EngineContext& engine, const UploadContext& ctx,
    const UploadOption& option, common::UniqueFd file, std::shared_ptr<const MessageBox> snapshot,
    MediaUploadProgress progress);

// What the host's upload function gets: a progress function, callable from
// any thread any number of times, and a result function for one call with
// the URL or an error.
using MediaHandlerProgress = std::function<void(std::uint8_t)>;
using MediaHandlerResult = OnceCallback<Result<std::string>>;
using MediaUploadHandler = std::shared_ptr<
    const std::function<void(MessageBox, MediaHandlerProgress, MediaHandlerResult)>>;

// Hands a copy of `message` to the host's `handler` at once and waits for its
// result: the URL; the host's error unchanged; UploadMediaFailed for an empty
// URL; MediaMessageHandlerError when the result function is released
// uncalled. A host that never answers keeps the task waiting until it is
// dropped. Progress clamps to 100 and reaches `progress` one value at a
// time, in the order reported, on the task's executor: what the host
// reported before its result has reached `progress` when the task returns,
// and what it reports after is dropped; after a dropped task it goes on
// reaching `progress`, and a result that comes then is discarded. The host
// may call and release both functions from any thread, also after the
// engine's runtime has ended: they then do nothing.
boost::asio::awaitable<Result<std::string>> custom_media_message_upload_task(
    MediaUploadHandler handler, MessageBox message, MediaUploadProgress progress);

}  // namespace vlim
