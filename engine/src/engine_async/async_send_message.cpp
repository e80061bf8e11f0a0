#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/src/engine_async/call_trace.h"
#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/module/message/send_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

std::string send_result_text(EngineError code, const MessageBox& message) {
  if (code == EngineError::Success) return "message_id: " + std::to_string(message.message_id);
  return "error: \"" + std::string(code.name()) + "\"";
}

}  // namespace

boost::asio::awaitable<void> EngineAsync::send_message(
    MessageBox message, std::optional<SendMessageOption> option,
    UniqueFunction<void(EngineError, MessageBox)> result,
    UniqueFunction<void(MessageBox, UniqueFunction<void(bool)>)> saved,
    MediaUploadProgress progress, MediaUploadHandler upload_handler) const {
  const CallTrace trace(engine_, "send_message");
  trace.call("object_name", {message.effective_object_name()});

  SendCallbacks callbacks;
  if (upload_handler) {
    callbacks.upload_handler = std::make_shared<const MediaUploadHandler::element_type>(
        [trace, host = std::move(upload_handler)](MessageBox stored, MediaHandlerProgress report,
                                                  MediaHandlerResult done) {
          trace.write("P-send_message_custom_upload_callback-S", "message_id", {stored.message_id});
          (*host)(std::move(stored), std::move(report), std::move(done));
        });
  }
  callbacks.saved = [trace, saved = std::move(saved)](MessageBox stored,
                                                      UniqueFunction<void(bool)> returned) mutable {
    trace.write("P-send_message_saved-S", "message_id", {stored.message_id});
    if (saved) saved(std::move(stored), std::move(returned));
  };
  callbacks.progress = [trace, host = std::move(progress)](MessageBox copy, std::uint8_t percent) {
    trace.write("P-send_message_progress-S", "message_id|progress",
                {copy.message_id, unsigned{percent}});
    if (host) host(std::move(copy), percent);
  };
  callbacks.result = [trace, result = std::move(result)](EngineError code,
                                                         MessageBox answered) mutable {
    trace.result(send_result_text(code, answered));
    result(code, std::move(answered));
  };
  co_await run_send_path(std::move(message), std::move(option), std::move(callbacks));
}

boost::asio::awaitable<void> EngineAsync::run_send_path(MessageBox message,
                                                        std::optional<SendMessageOption> option,
                                                        SendCallbacks callbacks) const {
  co_await message::send_message(engine_, std::move(message), std::move(option),
                                 std::move(callbacks));
}

}  // namespace vlim
