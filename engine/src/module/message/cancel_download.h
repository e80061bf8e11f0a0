#pragma once
// Stopping the media download of a stored message: a running transfer is
// cancelled through its control channel; without one, what an interrupted
// transfer left in the message's download folder is removed.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

class EngineContext;

namespace message {

// For the stored media message `message_id`: a running download of its media
// (registered under the message's transfer id) gets Cancel, and
// DownloadTaskNotExist when it ended meanwhile. Without one, the partial
// file, the part files and the resume record named after the transfer id are
// deleted from the message's download folder, and nothing outside it;
// failures to delete are ignored. InvalidArgumentMessageId for an id below 1
// or a message that is not stored, InvalidArgumentNotMediaMessage, or the
// read's error (DatabaseNotOpened among them).
boost::asio::awaitable<Result<void>> cancel_download_media_message(
    std::shared_ptr<EngineContext> engine, std::int64_t message_id);

}  // namespace message
}  // namespace vlim
