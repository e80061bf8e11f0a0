/*
 * Turns one step of a send into a structured debug record, taking the identifiers and status from
 * the message and the location from the caller.
 */
#include "engine/src/module/message/message_log.h"

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/vmsp/message/message_box.h"
#include "logger/src/log/logger.h"

namespace vlim::message {

void sending_message_log(const EngineContext& engine, std::string_view info,
                         const MessageBox& message, std::source_location where) {
  const std::string_view object_name = message.effective_object_name();
  // Values are matched to the `|`-separated keys by position, so both lists must change together.
  engine.logger->debug("P-sending_message-S",
                       logging::Logger::create_log_content(
                           "message_id|uid|cuid|obj_name|sentStatus|info",
                           {message.message_id, message.message_uid, message.message_cuid,
                            object_name, to_string(message.sent_status), info}),
                       0, logging::log_location(where));
}

}  // namespace vlim::message
