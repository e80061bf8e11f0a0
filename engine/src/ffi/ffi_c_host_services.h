#pragma once
// The host's answers to the engine's questions: the reply handle of the
// searchable-words and short-video questions and the upload handle of a
// media upload. Each handle owns the engine's closures, which hold only the
// one-shot sender and what stays safe once the engine side is gone, so an
// answer after a time-out, a cancel or the engine's end is discarded.

#include <cstdint>
#include <utility>

#include "engine/src/platform/unique_function.h"
#include "engine/src/status/text_reply.h"
#include "vlim.h"

struct VlimReplyHandle {
  explicit VlimReplyHandle(vlim::TextReply r) : reply(std::move(r)) {}
  vlim::TextReply reply;
};

namespace vlim::ffi {

// The reply function of both questions: answers once and releases the
// handle; a null handle is ignored, a null text answers "".
void get_sight_compress_callback(VlimReplyHandle* handle, const char* text);

// Progress of an upload: 0 to 100, anything else (and a null handle) is
// ignored.
void media_message_handler_progress_callback(VlimMediaHandlerContext* handle, std::int32_t percent);
// The one result of an upload; releases the handle. 0 success with the URL,
// 1 cancelled, 2 paused, anything else a failure.
void media_message_handler_result_callback(VlimMediaHandlerContext* handle, std::int32_t result,
                                           const char* url);

}  // namespace vlim::ffi
