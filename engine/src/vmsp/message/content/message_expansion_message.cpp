/*
 * Builds, parses and writes the JSON command that changes another message's expansion map. The
 * factories fill in one kind of change each, encode turns the set fields into JSON, and from_json
 * restores them on the receiving side. Whether a change is present is carried by the optionals
 * themselves, so an unset one and an empty one are different states in encode.
 */
#include "engine/src/vmsp/message/content/message_expansion_message.h"

namespace vlim {

using namespace content_json;

MessageExpansionMessage MessageExpansionMessage::new_update(std::string_view msg_uid,
                                                            TextMap entries) {
  // The key list stays unset and remove_all stays 0, so the encoded command has "put" and "clear"
  // 0 but no "del".
  MessageExpansionMessage m;
  m.original_msg_uid = std::string(msg_uid);
  m.update_expansion_map = std::move(entries);
  return m;
}

MessageExpansionMessage MessageExpansionMessage::new_remove(std::string_view msg_uid,
                                                            std::vector<std::string> keys) {
  MessageExpansionMessage m;
  m.original_msg_uid = std::string(msg_uid);
  m.remove_expansion_key_vec = std::move(keys);
  return m;
}

MessageType MessageExpansionMessage::get_msg_type() {
  return MessageType{"VL:MsgExMsg", MessageFlag::None, false, true, false};
}

content_json::JsonResult<MessageExpansionMessage> MessageExpansionMessage::from_json(
    std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("MessageExpansionMessage");
  const Fields fields(*object, {"mid", "put", "del", "clear"});
  MessageExpansionMessage m;
  // Only "mid" and "clear" can refuse the message by their value. "put" and "del" are stored below
  // as their helpers return them, with no refusal.
  if (!fields.ok() || !read(fields.get("mid"), m.original_msg_uid) ||
      !read(fields.get("clear"), m.remove_all)) {
    return refused("MessageExpansionMessage");
  }
  if (const Value* put = fields.get("put"))
    m.update_expansion_map = deserialize_to_option_map(*put);
  if (const Value* del = fields.get("del")) {
    m.remove_expansion_key_vec = deserialize_to_option_vec(*del);
  }
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> MessageExpansionMessage::encode() const {
  OrderedJson out = ordered_with_base(base_info);
  out["mid"] = original_msg_uid;
  // An unset map leaves the key out, while a set but empty one is written as {}. The same split
  // holds for "del"; "clear" is written even when it is 0.
  if (update_expansion_map) {
    OrderedJson put = OrderedJson::object();
    for (const auto& [key, value] : *update_expansion_map) put[key] = value;
    out["put"] = std::move(put);
  }
  if (remove_expansion_key_vec) out["del"] = *remove_expansion_key_vec;
  out["clear"] = remove_all;
  return dump(out);
}

std::string MessageExpansionMessage::debug() const {
  std::string put;
  if (update_expansion_map) put = map_to_json(*update_expansion_map);
  std::string del;
  // An unset list and an empty one both print as empty text here; keys a and b print as a,b.
  if (remove_expansion_key_vec) {
    for (const auto& key : *remove_expansion_key_vec) del += (del.empty() ? "" : ",") + key;
  }
  return DebugRecord("MessageExpansionMessage")
      .field("base_info", debug_base_info(base_info))
      .field("original_msg_uid", debug_text(original_msg_uid))
      .field("update_expansion_map", debug_text(put))
      .field("remove_expansion_key_vec", debug_text(del))
      .field("remove_all", std::to_string(remove_all))
      .field("source_msg", source_msg ? "Some(..)" : "None")
      .finish();
}

}  // namespace vlim
