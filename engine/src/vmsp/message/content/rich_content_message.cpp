/*
 * Converts a title, text, image address and link between JSON text and a typed message, and offers
 * the title and text for search. A message is returned from parsing only after its four fields
 * have been read; the base part is added last. Encoding puts the same four keys on top of the base
 * part.
 */
#include "engine/src/vmsp/message/content/rich_content_message.h"

namespace vlim {

using namespace content_json;

content_json::JsonResult<RichContentMessage> RichContentMessage::from_json(std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("RichContentMessage");
  const Fields fields(*object, {"title", "content", "imageUri", "url"});
  RichContentMessage m;
  if (!fields.ok() || !read(fields.get("title"), m.title) ||
      !read(fields.get("content"), m.content) || !read(fields.get("imageUri"), m.image_url) ||
      !read(fields.get("url"), m.url)) {
    return refused("RichContentMessage");
  }
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> RichContentMessage::encode() const {
  OrderedJson out = ordered_with_base(base_info);
  out["title"] = title;
  out["content"] = content;
  // The key is "imageUri" while the field is image_url; from_json() reads the same key, so both
  // places must change together.
  out["imageUri"] = image_url;
  out["url"] = url;
  return dump(out);
}

std::optional<std::vector<std::string>> RichContentMessage::get_searchable_words() const {
  std::vector<std::string> words;
  if (!title.empty()) words.push_back(title);
  if (!content.empty()) words.push_back(content);
  // With both parts empty the result is nullopt, not an empty list; a title "A" with no text gives
  // the single word "A".
  if (words.empty()) return std::nullopt;
  return words;
}

std::string RichContentMessage::debug() const {
  return DebugRecord("RichContentMessage")
      .field("base_info", debug_base_info(base_info))
      .field("title", debug_text(title))
      .field("content", debug_text(content))
      .field("image_url", debug_text(image_url))
      .field("url", debug_text(url))
      .finish();
}

}  // namespace vlim
