/*
 * Turns a JSON array of delivery entries into records and prints them for debugging. from_json
 * walks the top-level array; an element may be an object with named members or an array of the
 * same values by position, and both shapes end in read_info. One refused element refuses the whole
 * text, so a caller never sees a partial list. try_new runs the same reader, but boxes the result
 * and replaces the reader's error with JsonParserFailed.
 */
#include "engine/src/vmsp/message/content/delivered_message.h"

namespace vlim {

using namespace content_json;

namespace {

std::string debug_deliver_infos(const std::vector<PrivateMessageDeliverInfo>& infos) {
  std::string out = "[";
  for (std::size_t i = 0; i < infos.size(); ++i) {
    if (i > 0) out += ", ";
    out += DebugRecord("PrivateMessageDeliverInfo")
               .field("message_uid", debug_text(infos[i].message_uid))
               .field("time", std::to_string(infos[i].time))
               .field("target_id", debug_text(infos[i].target_id))
               .field("object_name", debug_text(infos[i].object_name))
               .finish();
  }
  return out + "]";
}

}  // namespace

namespace {

// The parameter order is also the positional order. A null pointer leaves its field at the
// default, so the element ["u1", 5] gives message_uid "u1", time 5 and two empty texts.
bool read_info(const Value* uid, const Value* time, const Value* target, const Value* name,
               PrivateMessageDeliverInfo& info) {
  return read(uid, info.message_uid) && read(time, info.time) && read(target, info.target_id) &&
         read(name, info.object_name);
}

}  // namespace

Result<std::unique_ptr<MessageContentTrait>> DeliveredMessage::try_new(std::string_view text) {
  auto read = from_json(text);
  if (!read) return std::unexpected(EngineError::JsonParserFailed);
  return std::make_unique<DeliveredMessage>(std::move(*read));
}

MessageType DeliveredMessage::get_msg_type() {
  return MessageType{"VL:Delivered", MessageFlag::None, false, true, false};
}

content_json::JsonResult<DeliveredMessage> DeliveredMessage::from_json(std::string_view text) {
  const auto value = parse_value(text);
  if (!value) return refused("DeliveredMessage");
  const Array* elements = value->as_array();
  if (!elements) return refused("DeliveredMessage");
  DeliveredMessage m;
  m.delivered_message_vec.reserve(elements->size());
  for (const Value& element : *elements) {
    PrivateMessageDeliverInfo info;
    if (const Object* object = element.as_object()) {
      // Members beyond these four are ignored, since no base part is read here.
      const Fields fields(*object, {"messageUId", "time", "targetId", "objectName"});
      if (!fields.ok() || !read_info(fields.get("messageUId"), fields.get("time"),
                                     fields.get("targetId"), fields.get("objectName"), info)) {
        return refused("DeliveredMessage");
      }
    } else if (const Array* values = positional(element, 0, 4)) {
      // With a minimum of 0, an empty array is accepted as an entry of defaults; with five values
      // positional gives null and the text is refused.
      if (!read_info(at(*values, 0), at(*values, 1), at(*values, 2), at(*values, 3), info)) {
        return refused("DeliveredMessage");
      }
    } else {
      return refused("DeliveredMessage");
    }
    m.delivered_message_vec.push_back(std::move(info));
  }
  return m;
}

std::string DeliveredMessage::debug() const {
  return DebugRecord("DeliveredMessage")
      .field("delivered_message_vec", debug_deliver_infos(delivered_message_vec))
      .finish();
}

}  // namespace vlim
