/*
 * Turns a reply that quotes another message into JSON text and back, and supplies its search words
 * and debug text. Parsing runs from text to object to a lookup of the known keys, and a failure on
 * the way gives a refusal that carries the type name instead of a half-filled message. Encoding
 * starts from the base part and adds the message's own keys on top.
 */
#include "engine/src/vmsp/message/content/reference_message.h"

#include "common/json/json_writer.h"

namespace vlim {

using namespace content_json;

namespace {

std::string debug_json(const std::optional<nlohmann::json>& value) {
  return value ? debug_some(common::json::dump(*value)) : std::string("None");
}

}  // namespace

content_json::JsonResult<ReferenceMessage> ReferenceMessage::from_json(std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("ReferenceMessage");
  const Fields fields(*object, {"content", "referMsgUserId", "objName", "referMsg", "referMsgUid"});
  ReferenceMessage m;
  if (!fields.ok() || !read(fields.get("content"), m.content) ||
      !read(fields.get("referMsgUserId"), m.refer_msg_user_id) ||
      !read(fields.get("objName"), m.refer_obj_name) ||
      !read(fields.get("referMsgUid"), m.refer_msg_uid)) {
    return refused("ReferenceMessage");
  }
  // A missing key and a JSON null both leave refer_msg unset, and encode() then leaves the key
  // out: a text with "referMsg":null is written back without "referMsg".
  if (const Value* refer = fields.get("referMsg"); refer && !refer->is_null())
    m.refer_msg = common::json::to_json(*refer);
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> ReferenceMessage::encode() const {
  OrderedJson out = ordered_with_base(base_info);
  out["content"] = content;
  out["referMsgUserId"] = refer_msg_user_id;
  out["objName"] = refer_obj_name;
  // Nested as the free value it is: its object keys come out sorted.
  if (refer_msg) out["referMsg"] = OrderedJson(*refer_msg);
  out["referMsgUid"] = refer_msg_uid;
  return dump(out);
}

std::optional<std::vector<std::string>> ReferenceMessage::get_searchable_words() const {
  // An empty reply gives no word list at all, unlike TextMessage, which returns a list holding one
  // empty word.
  if (content.empty()) return std::nullopt;
  return std::vector<std::string>{content};
}

std::string ReferenceMessage::debug() const {
  return DebugRecord("ReferenceMessage")
      .field("base_info", debug_base_info(base_info))
      .field("content", debug_text(content))
      .field("refer_msg_user_id", debug_text(refer_msg_user_id))
      .field("refer_obj_name", debug_text(refer_obj_name))
      .field("refer_msg", debug_json(refer_msg))
      .field("refer_msg_uid", debug_text(refer_msg_uid))
      .finish();
}

}  // namespace vlim
