/*
 * Converts a plain text message between JSON text and its typed form; the text sits under one key
 * beside the base part.
 */
#include "engine/src/vmsp/message/content/text_message.h"

namespace vlim {

using namespace content_json;

content_json::JsonResult<TextMessage> TextMessage::from_json(std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("TextMessage");
  const Fields fields(*object, {"content"});
  TextMessage m;
  const Value* content = fields.get("content");
  // The pointer is tested before the read because this key is required: "{}" is refused here
  // instead of becoming an empty message.
  if (!fields.ok() || !content || !read(content, m.content)) return refused("TextMessage");
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> TextMessage::encode() const {
  OrderedJson out = ordered_with_base(base_info);
  out["content"] = content;
  return dump(out);
}

std::string TextMessage::debug() const {
  return DebugRecord("TextMessage")
      .field("base_info", debug_base_info(base_info))
      .field("content", debug_text(content))
      .finish();
}

}  // namespace vlim
