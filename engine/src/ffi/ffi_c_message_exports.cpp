// The host's sends: ordinary and media messages, with the host's options,
// the stored copy, upload progress and, for media, the host's own upload.

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_one_message.h"
#include "engine/src/network/http/uploader/media_upload_task.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/message/message_box.h"
#include "vlim.h"

namespace {

using vlim::ffi::deliver_error;

// Calls `host` with `message` as a record of the call, released after it.
template <class Call>
void with_record(vlim::MessageBox&& message, Call&& host) {
  // The record starts zeroed and the guard stands before to_c runs, so release_c also runs when
  // the conversion or the host call throws, and fields not yet filled are still zero.
  VlimMessageBox record{};
  struct Release {
    VlimMessageBox& record;
    ~Release() { vlim::ffi::release_c(record); }
  } release{record};
  vlim::ffi::to_c(std::move(message), record);
  // The pointer is good for the length of this call; a host that keeps the message has to copy it
  // before returning.
  std::forward<Call>(host)(&record);
}

// (context, code, message): the send leaves a message on every path, also
// when it fails.
vlim::UniqueFunction<void(vlim::EngineError, vlim::MessageBox)> send_result(
    void* context, VlimMessageCallback callback) {
  return [context, callback](vlim::EngineError error, vlim::MessageBox message) {
    // Without a callback the message is dropped unconverted, so no record is built that nobody
    // would read.
    if (callback == nullptr) return;
    const std::int32_t code = vlim::ffi::to_c_error(error);
    vlim::ffi::context_detail::guarded(context, callback, [&] {
      with_record(std::move(message),
                  [&](const VlimMessageBox* record) { callback(context, code, record); });
    });
  };
}

// (context, message); none without a callback, so the engine skips the hand
// over. A conversion that fails drops the stored copy: it has no code to
// carry the failure.
vlim::UniqueFunction<void(vlim::MessageBox)> send_saved(void* context,
                                                        VlimMessageSavedCallback callback) {
  if (callback == nullptr) return nullptr;
  return [context, callback](vlim::MessageBox message) {
    // Running out of memory ends the process; any other exception is logged and stops here instead
    // of unwinding into the engine code that delivered the message.
    try {
      with_record(std::move(message),
                  [&](const VlimMessageBox* record) { callback(context, record); });
    } catch (const std::bad_alloc&) {
      std::terminate();
    } catch (...) {
      vlim::ffi::frame_detail::log_escaped("a stored-copy delivery", std::current_exception());
    }
  };
}

// (context, message, percent), on the thread that reports the percentage.
vlim::MediaUploadProgress send_progress(void* context, VlimSendMessageProgressCallback callback) {
  if (callback == nullptr) return nullptr;
  return [context, callback](vlim::MessageBox message, std::uint8_t percent) {
    try {
      // A new record is built and released for each report, so a pointer from one percentage is
      // stale at the next. Widening the unsigned byte keeps its value: 100 stays 100.
      with_record(std::move(message), [&](const VlimMessageBox* record) {
        callback(context, record, static_cast<std::int32_t>(percent));
      });
    } catch (const std::bad_alloc&) {
      std::terminate();
    } catch (...) {
      vlim::ffi::frame_detail::log_escaped("a progress delivery", std::current_exception());
    }
  };
}

std::optional<vlim::SendMessageOption> send_option(const VlimSendMessageOption* option) {
  // Null stays distinct from a struct of zeros, so the engine can tell "no options given" from
  // options that were set.
  if (option == nullptr) return std::nullopt;
  return vlim::ffi::to_engine(*option);
}

}  // namespace

extern "C" {

void vlim_engine_send_message(VlimEngine* engine, const VlimMessageBox* message,
                              const VlimSendMessageOption* option, void* context,
                              VlimMessageCallback result, VlimMessageSavedCallback saved) {
  vlim::ffi::blocking_queued_call("vlim_engine_send_message", context, result, [&] {
    // one_message also rules out a null engine, so it has to come before engine->sync is used
    // below. When it gives none, the refusal is already queued to `result`, and a plain return
    // keeps the host from hearing twice.
    auto converted = vlim::ffi::one_message(engine, message, context, result);
    if (!converted) return;
    engine->sync.send_message(std::move(*converted), send_option(option),
                              send_result(context, result), send_saved(context, saved));
  });
}

// Takes the same path as vlim_engine_send_message, with a media check between the conversion and
// the send.
void vlim_engine_send_media_message(VlimEngine* engine, const VlimMessageBox* message,
                                    const VlimSendMessageOption* option, void* context,
                                    VlimMessageCallback result, VlimMessageSavedCallback saved,
                                    VlimSendMessageProgressCallback progress,
                                    VlimMediaMessageHandler handler) {
  vlim::ffi::blocking_queued_call("vlim_engine_send_media_message", context, result, [&] {
    auto converted = vlim::ffi::one_message(engine, message, context, result);
    if (!converted) return;
    // The flag belongs to the converted content, so this check cannot move ahead of one_message. A
    // message of another kind is refused without reaching the engine, so `saved` and `progress`
    // are not called for it.
    if (!converted->content.msg_type().is_media_msg) {
      return deliver_error(context, result, VlimEngineError_InvalidArgumentContentNotMedia);
    }
    vlim::MediaUploadHandler upload;
    // A null handler leaves `upload` empty, and the engine receives it that way.
    if (handler != nullptr) {
      upload = vlim::ffi::ContextPtr(context).media_message_handler_callback(handler);
    }
    engine->sync.send_message(std::move(*converted), send_option(option),
                              send_result(context, result), send_saved(context, saved),
                              send_progress(context, progress), std::move(upload));
  });
}

}  // extern "C"
