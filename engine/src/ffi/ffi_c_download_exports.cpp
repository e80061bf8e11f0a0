// Transfers: the cancel of a media send's upload, the download of a stored
// message's media and of files by URL, with their pauses and cancels.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/network/http/download/media_download_handler.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/message/message_box.h"
#include "vlim.h"

namespace {

using vlim::ffi::deliver_error;

// (context, message id, percent), on the thread of the download.
vlim::EngineSync::MessageDownloadProgress media_progress(
    void* context, VlimDownloadMediaProgressCallback callback) {
  // A null host callback becomes a null progress function; wrapping it instead would call through
  // a null pointer at the first percent reported.
  if (callback == nullptr) return nullptr;
  // The context and the function pointer are copied into the lambda, since it outlives this call.
  // The context itself is only borrowed: the host has to keep it usable for as long as progress
  // can arrive.
  return [context, callback](std::int64_t message_id, std::uint8_t percent) {
    callback(context, message_id, static_cast<std::int32_t>(percent));
  };
}

// (context, unique id, percent), on the thread of the download.
vlim::EngineSync::FileDownloadProgress file_progress(void* context,
                                                     VlimDownloadFileProgressCallback callback) {
  if (callback == nullptr) return nullptr;
  // The same capture rule as for media progress holds here: the pointers are copied and the host's
  // context is borrowed.
  return [context, callback](std::string unique_id, std::uint8_t percent) {
    // The C copy of the id is a local of this lambda, so the pointer the host receives is good
    // only during its callback; a host that needs the id later must copy the text.
    const vlim::ffi::CString id = vlim::ffi::to_owned_cstring(unique_id);
    callback(context, id.get(), static_cast<std::int32_t>(percent));
  };
}

// A file download the engine did not start. When its queue had closed, the
// job that held the callback was released and completed it with
// EngineDropped; any other refusal left the callback uncalled.
void not_started(vlim::EngineError error, void* context, VlimTextCallback callback) {
  // Reporting here as well would complete the host's callback a second time.
  if (error == vlim::EngineError::EngineDropped) return;
  deliver_error(context, callback, vlim::ffi::to_c_error(error), vlim::ffi::ErrorRecord::None);
}

// The five controls share a shape: a null handle refused, then one queued
// engine call whose code comes on the job thread.
template <class Start>
void control(const char* function, VlimEngine* engine, void* context, VlimCodeCallback callback,
             Start&& start) {
  // The body captures this frame's arguments by reference, so it may only run while the frame is
  // alive. What has to outlast the call is copied or moved out of it, as the callback built for
  // `start` is.
  vlim::ffi::queued_call(function, context, callback, [&] {
    // This check has to come before `start`, because the callers' lambdas use engine->sync without
    // testing the handle again.
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    // Context and callback are joined into one callable, which `start` takes by value and moves
    // into the engine call. `start` is forwarded, so it must not be used again after this line.
    std::forward<Start>(start)(vlim::ffi::ContextPtr(context).code_callback(callback));
  });
}

}  // namespace

extern "C" {

void vlim_engine_cancel_send_media_message(VlimEngine* engine, int64_t message_id, void* context,
                                           VlimCodeCallback callback) {
  // The message id is passed on unchecked, so 0 or a negative id is left for the engine to judge.
  control("vlim_engine_cancel_send_media_message", engine, context, callback,
          [&](auto done) { engine->sync.cancel_send_media_message(message_id, std::move(done)); });
}

void vlim_engine_download_media_message(VlimEngine* engine, int64_t message_id, void* context,
                                        VlimTextCallback callback,
                                        VlimDownloadMediaProgressCallback progress,
                                        VlimMediaMessageHandler handler) {
  vlim::ffi::queued_call("vlim_engine_download_media_message", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    // Stays empty when the host gives no handler. That is a valid call, not an error, and the
    // engine is then handed an empty optional.
    std::optional<vlim::MediaDownloadHandler> host;
    if (handler != nullptr) {
      host = vlim::ffi::ContextPtr(context).media_download_handler_callback(handler);
    }
    // Completion, progress and the optional handler all carry the same host context, so it must
    // serve all three callbacks.
    engine->sync.download_media_message(message_id,
                                        vlim::ffi::ContextPtr(context).download_callback(callback),
                                        media_progress(context, progress), std::move(host));
  });
}

// The id goes to the engine as it is, 0 included: the engine refuses it.
void vlim_engine_cancel_download_media_message(VlimEngine* engine, int64_t message_id,
                                               void* context, VlimCodeCallback callback) {
  control("vlim_engine_cancel_download_media_message", engine, context, callback, [&](auto done) {
    engine->sync.cancel_download_media_message(message_id, std::move(done));
  });
}

void vlim_engine_pause_download_media_message(VlimEngine* engine, int64_t message_id, void* context,
                                              VlimCodeCallback callback) {
  control("vlim_engine_pause_download_media_message", engine, context, callback, [&](auto done) {
    // Unlike the cancel above, the range is checked before the engine is asked: 0 and -1 both end
    // in InvalidArgumentMessageId, while 1 is passed on.
    if (message_id <= 0) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentMessageId);
    }
    engine->sync.pause_download_media_message(message_id, std::move(done));
  });
}

void vlim_engine_download_file_with_progress(VlimEngine* engine, const char* url,
                                             const char* file_name, char** out, void* context,
                                             VlimTextCallback callback,
                                             VlimDownloadFileProgressCallback progress) {
  vlim::ffi::blocking_queued_call(
      "vlim_engine_download_file_with_progress", context, callback, [&] {
        if (engine == nullptr) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
        }
        // The checks run in order and the first failure is the only one reported: with both url
        // and file_name null, the host gets InvalidArgumentMediaUrl. Only null is refused here; an
        // empty text goes on to the engine.
        if (url == nullptr)
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentMediaUrl);
        if (file_name == nullptr) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentFileNameEmpty);
        }
        // Tested before the download starts; otherwise the transfer would already be under way
        // when the write of its id went through a null pointer.
        if (out == nullptr) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentOutUniqueId);
        }
        // The returned result tells only whether the download started, and under which id. The
        // callback handed over here is for the download's own outcome.
        auto started = engine->sync.download_file(
            vlim::ffi::to_string_or_empty(url), vlim::ffi::to_string_or_empty(file_name),
            vlim::ffi::ContextPtr(context).download_callback(callback),
            file_progress(context, progress));
        // On a refusal `out` is left untouched, so the host must not read an id from it unless it
        // set the pointer itself beforehand.
        if (!started) return not_started(started.error(), context, callback);
        *out = vlim::ffi::to_cstring(*started);
      });
}

void vlim_engine_download_file_with_unique_id(VlimEngine* engine, const char* unique_id,
                                              const char* url, const char* file_name, void* context,
                                              VlimTextCallback callback,
                                              VlimDownloadFileProgressCallback progress) {
  vlim::ffi::blocking_queued_call(
      "vlim_engine_download_file_with_unique_id", context, callback, [&] {
        if (engine == nullptr) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
        }
        // The id is checked ahead of the url and the file name, so a call with all three null
        // reports InvalidArgumentUniqueId.
        if (unique_id == nullptr) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentUniqueId);
        }
        if (url == nullptr)
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentMediaUrl);
        if (file_name == nullptr) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentFileNameEmpty);
        }
        // The engine takes url, file name, then id, while this export takes the id first. All
        // three are converted the same way, so a swapped pair would be easy to miss.
        auto started = engine->sync.download_file_with_unique_id(
            vlim::ffi::to_string_or_empty(url), vlim::ffi::to_string_or_empty(file_name),
            vlim::ffi::to_string_or_empty(unique_id),
            vlim::ffi::ContextPtr(context).download_callback(callback),
            file_progress(context, progress));
        // A successful start needs no further step: the host chose the id, so there is no `out` to
        // fill.
        if (!started) not_started(started.error(), context, callback);
      });
}

// A null id is refused as a message id (34408), as hosts expect; the engine
// refuses an empty or unsafe id with 34435.
void vlim_engine_cancel_download_file(VlimEngine* engine, const char* unique_id, void* context,
                                      VlimCodeCallback callback) {
  control("vlim_engine_cancel_download_file", engine, context, callback, [&](auto done) {
    // Runs after the handle check in `control`, so a call with both the engine and the id null
    // reports InvalidArgumentEngineSync.
    if (unique_id == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentMessageId);
    }
    engine->sync.cancel_download_file(vlim::ffi::to_string_or_empty(unique_id), std::move(done));
  });
}

void vlim_engine_pause_download_file(VlimEngine* engine, const char* unique_id, void* context,
                                     VlimCodeCallback callback) {
  control("vlim_engine_pause_download_file", engine, context, callback, [&](auto done) {
    // Null gets the same code as in the cancel above, not the InvalidArgumentUniqueId that
    // starting a download with a null id gives. An empty id is not caught here and reaches the
    // engine.
    if (unique_id == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentMessageId);
    }
    engine->sync.pause_download_file(vlim::ffi::to_string_or_empty(unique_id), std::move(done));
  });
}

}  // extern "C"
