#pragma once
// A stored message's media fetched by the host's own download handler instead
// of the engine's downloader. The host gets a copy of the message, a progress
// reporter and a one-shot reply; the download's control channel (pause,
// cancel) stays in charge meanwhile. The wait for the reply has no time
// limit: only an operation on the control channel ends it early, and the
// host's later reply is then dropped.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/network/http/download/download_operation.h"
#include "engine/src/network/http/download/download_utils.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class EngineContext;
class UserLogin;
struct MessageBox;

// The host's answer: the local path of the file it fetched, or why it could
// not. The first call counts, from any thread; later calls do nothing, and
// releasing it uncalled means the handler gave up.
using MediaDownloadReply = OnceCallback<Result<std::string>>;

// The host's media download handler: called once, on a runtime worker, with
// a copy of the message, a progress reporter (whole percentages; values above
// 100 count as 100; callable from any thread) and the reply.
using MediaDownloadHandler = UniqueFunction<void(MessageBox, DownloadProgress, MediaDownloadReply)>;

// How the host's download ended: the operation that reached the control
// channel first (a channel closed without one counts as Pause: the download
// was replaced or its entry dropped), or the handler's outcome, the stored
// local path or an error.
using MediaDownloadHandlerEnd = std::variant<DownloadHandlerOperation, Result<std::string>>;

// Runs `handler` for `message` against `operations`, the receiving end of
// the control channel that the caller registered for the message's transfer
// id. An operation that is there already ends the download without calling
// `handler`. A path reply becomes the local path of the message's own row in
// the store of `login`, the login that asked, and nothing else of it
// (DbOps::set_message_local_path through DbAgent::of(login); its error is
// the outcome: ConnectionClosed, nothing written, once that login has ended;
// DatabaseNotOpened for no login; InvalidArgumentMessageId when the message
// was deleted meanwhile, the host's file left to the host); an error reply
// is the outcome; a reply
// released unanswered gives MediaMessageHandlerError with its error record.
// The control channel is dropped once the reply is in, so an operation sent
// during the write back finds no download. Progress goes to `progress` until the call returns,
// never after. The handler is released before the call returns. The caller
// removes the registration and maps an operation to its result. Cancelling
// the awaiting coroutine ends it with system_error(operation_aborted).
asio::awaitable<MediaDownloadHandlerEnd> run_media_download_handler(
    std::shared_ptr<EngineContext> engine, std::shared_ptr<UserLogin> login, MessageBox message,
    OneShotReceiver<DownloadHandlerOperation> operations, MediaDownloadHandler handler,
    DownloadProgress progress);

}  // namespace vlim
