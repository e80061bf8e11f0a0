#pragma once
// The structured records of the send path.

#include <source_location>
#include <string_view>

namespace vlim {

class EngineContext;
struct MessageBox;

namespace message {

// The debug record of one step of a send: tag "P-sending_message-S",
// content {"message_id","uid","cuid","obj_name","sentStatus","info"} (the
// message's own object name, else its content's), no trace id, located at
// the caller.
void sending_message_log(const EngineContext& engine, std::string_view info,
                         const MessageBox& message,
                         std::source_location where = std::source_location::current());

}  // namespace message
}  // namespace vlim
