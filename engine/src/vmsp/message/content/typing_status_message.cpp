/*
 * Converts a typing notice between JSON text and its typed form, and gives the message type it is
 * sent under. Only the object name of the content being typed is carried besides the base part.
 */
#include "engine/src/vmsp/message/content/typing_status_message.h"

namespace vlim {

using namespace content_json;

MessageType TypingStatusMessage::msg_type() {
  return MessageType{"VL:TypSts", MessageFlag::Status, false, true, false};
}

content_json::JsonResult<TypingStatusMessage> TypingStatusMessage::from_json(
    std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("TypingStatusMessage");
  const Fields fields(*object, {"typingContentType"});
  TypingStatusMessage m;
  // The field is object_name but the key is "typingContentType"; encode() writes the same key, so
  // the two must stay equal for a notice to survive a round trip.
  if (!fields.ok() || !read(fields.get("typingContentType"), m.object_name))
    return refused("TypingStatusMessage");
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> TypingStatusMessage::encode() const {
  OrderedJson out = ordered_with_base(base_info);
  out["typingContentType"] = object_name;
  return dump(out);
}

std::string TypingStatusMessage::debug() const {
  return DebugRecord("TypingStatusMessage")
      .field("base_info", debug_base_info(base_info))
      .field("object_name", debug_text(object_name))
      .finish();
}

}  // namespace vlim
