#pragma once
// The asynchronous side of media contents: each media kind's preparation
// before sending, the host's short-video compression, and the opening and
// measuring of a media message's local file.
//
// File work, decoding, scaling and encoding run on the blocking pool, never
// on the runtime's threads. A pool job works on its own copy of the content,
// which is written back when the job is done, so a send task that goes away
// meanwhile leaves the job nothing dangling.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/vmsp/message/media_file.h"

namespace vlim::logging {
class Logger;
}

namespace vlim {

namespace asio = boost::asio;

class BlockingPool;
class EngineContext;
class MessageContentTrait;
class ImageMessage;
class GifMessage;
class SightMessage;
class FileMessage;

// The preparations of the media kinds (see each kind's prepare_* function for
// the steps); the content is changed in place. They read the engine's file
// folder, media sizes, navigation limits, compression callback and the
// wait for its answer, and run their work on the engine's blocking pool;
// `engine` must outlive the awaited call.
asio::awaitable<Result<void>> handle_msg_before_send(const EngineContext& engine,
                                                     ImageMessage& image);
// The GIF size limit comes from the navigation data.
asio::awaitable<Result<void>> handle_msg_before_send(const EngineContext& engine, GifMessage& gif);
asio::awaitable<Result<void>> handle_msg_before_send(const EngineContext& engine,
                                                     FileMessage& file);
// The duration limit comes from the navigation data ("videoTimes", 300 s
// without it). Unless the original is wanted, the host compresses the video
// (SightMessageCompressError when it gives no file); then the size is
// measured from the file that will be sent.
asio::awaitable<Result<void>> handle_msg_before_send(const EngineContext& engine,
                                                     SightMessage& sight);

// Asks the host's short-video compression callback to compress the video at
// `path` and waits, keeping the callback slot's permit, for the path of
// the compressed file: none without a callback, when the answer does not
// come in time, or when the host drops the answer function unanswered. An
// answer that comes too late is dropped with a warn record through the
// logger.
asio::awaitable<std::optional<std::string>> sight_compress(const EngineContext& engine,
                                                           std::string path);

// The length of the regular file at `path`, or InvalidArgumentMediaLocalPath.
asio::awaitable<Result<std::uint64_t>> get_file_size(BlockingPool& pool, std::string path);
// The local file of a media content, opened for reading, with its metadata;
// InvalidArgumentMediaLocalPath as get_file_size (a kind without a local file
// has an empty path).
asio::awaitable<Result<MediaFile>> get_file_from_message_content(
    BlockingPool& pool, const MessageContentTrait& content);

}  // namespace vlim
