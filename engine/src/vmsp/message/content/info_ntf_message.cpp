/*
 * Reads and writes the JSON form of a notice whose only own field is a text. from_json goes from
 * text to parsed object to typed fields and refuses at the first step that fails; encode starts
 * from the base part and adds the text.
 */
#include "engine/src/vmsp/message/content/info_ntf_message.h"

namespace vlim {

using namespace content_json;

content_json::JsonResult<InformationNtfMessage> InformationNtfMessage::from_json(
    std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("InformationNtfMessage");
  const Fields fields(*object, {"message"});
  InformationNtfMessage m;
  if (!fields.ok() || !read(fields.get("message"), m.message))
    return refused("InformationNtfMessage");
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> InformationNtfMessage::encode() const {
  OrderedJson out = ordered_with_base(base_info);
  out["message"] = message;
  return dump(out);
}

std::string InformationNtfMessage::debug() const {
  return DebugRecord("InformationNtfMessage")
      .field("base_info", debug_base_info(base_info))
      .field("message", debug_text(message))
      .finish();
}

}  // namespace vlim
