// The reply and upload handles the host answers through.

#include "engine/src/ffi/ffi_c_host_services.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <type_traits>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/network/http/download/media_download_handler.h"
#include "engine/src/network/http/uploader/media_upload_task.h"
#include "engine/src/vmsp/message/message_box.h"

// The engine's two closures of one upload. They stay safe to call after the
// upload or the engine has ended: the progress closure then does nothing and
// the result finds no one waiting.
struct VlimMediaHandlerContext {
  vlim::UniqueFunction<void(std::uint8_t)> progress;
  vlim::OnceCallback<vlim::Result<std::string>> result;
};

namespace vlim::ffi {

void get_sight_compress_callback(VlimReplyHandle* handle, const char* text) {
  if (handle == nullptr) return;
  const std::unique_ptr<VlimReplyHandle> owned(handle);
  owned->reply(to_string_or_empty(text));
}

void media_message_handler_progress_callback(VlimMediaHandlerContext* handle,
                                             std::int32_t percent) {
  if (handle == nullptr) return;
  if (static_cast<std::uint32_t>(percent) > 100 || !handle->progress) return;
  handle->progress(static_cast<std::uint8_t>(percent));
}

void media_message_handler_result_callback(VlimMediaHandlerContext* handle, std::int32_t result,
                                           const char* url) {
  if (handle == nullptr) return;
  const std::unique_ptr<VlimMediaHandlerContext> owned(handle);
  Result<std::string> outcome = to_string_or_empty(url);
  switch (result) {
    case 0: break;
    case 1: outcome = std::unexpected(EngineError::RequestCanceled); break;
    case 2: outcome = std::unexpected(EngineError::RequestPaused); break;
    // Negative results are failures too: no host means a cancel by them.
    default: outcome = std::unexpected(EngineError::MediaMessageHandlerError); break;
  }
  owned->result(std::move(outcome));
}

static_assert(std::is_same_v<CMediaUploadHandler, MediaUploadHandler>);
static_assert(std::is_same_v<CMediaDownloadHandler, MediaDownloadHandler>);

namespace {

// Hands `message` and a new upload handle to the host; the handle is the
// host's from here on, the message record only for the call.
template <class Progress>
void hand_to_host(void* context, VlimMediaMessageHandler handler, MessageBox message,
                  Progress progress, OnceCallback<Result<std::string>> result) {
  if (handler == nullptr) return;  // both closures dropped uncalled
  VlimMessageBox record{};
  to_c(std::move(message), record);
  struct Release {
    VlimMessageBox& record;
    ~Release() { release_c(record); }
  } release{record};
  auto* handle = new VlimMediaHandlerContext{std::move(progress), std::move(result)};
  handler(context, &record, handle, &media_message_handler_progress_callback,
          &media_message_handler_result_callback);
}

}  // namespace

CMediaUploadHandler ContextPtr::media_message_handler_callback(
    VlimMediaMessageHandler handler) const {
  return std::make_shared<const std::function<void(MessageBox, std::function<void(std::uint8_t)>,
                                                   OnceCallback<Result<std::string>>)>>(
      [context = context_, handler](MessageBox message, std::function<void(std::uint8_t)> progress,
                                    OnceCallback<Result<std::string>> result) {
        hand_to_host(context, handler, std::move(message), std::move(progress), std::move(result));
      });
}

CMediaDownloadHandler ContextPtr::media_download_handler_callback(
    VlimMediaMessageHandler handler) const {
  return
      [context = context_, handler](MessageBox message, UniqueFunction<void(std::uint8_t)> progress,
                                    OnceCallback<Result<std::string>> result) {
        hand_to_host(context, handler, std::move(message), std::move(progress), std::move(result));
      };
}

}  // namespace vlim::ffi
