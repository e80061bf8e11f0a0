/*
 * Turns the JSON of a block notice into a BlockMessage and back. from_json picks out the four own
 * keys through Fields, checks them and then takes the base part; encode writes the base part and
 * the same four keys.
 */
#include "engine/src/vmsp/message/content/block_message.h"

namespace vlim {

using namespace content_json;

namespace {

// A signed 16-bit JSON integer from 0 to `max`.
template <class E>
bool read_enum(const Value* value, std::int16_t max, E& out) {
  // An absent value keeps the default in `out`. A present one is checked before the cast: with
  // `max` 3, a 3 is taken, while 4 and -1 refuse the message.
  std::int16_t n = 0;
  if (!value) return true;
  if (!read(value, n) || n < 0 || n > max) return false;
  out = static_cast<E>(n);
  return true;
}

}  // namespace

MessageType BlockMessage::get_msg_type() {
  return MessageType{"VL:InterceptMsg", MessageFlag::None, false, true, false};
}

content_json::JsonResult<BlockMessage> BlockMessage::from_json(std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("BlockMessage");
  const Fields fields(*object, {"msgUId", "interceptType", "sourceType", "sourceContent"});
  BlockMessage m;
  const Value* uid = fields.get("msgUId");
  // The uid needs its own null check because read() accepts an absent value; the other three keys
  // may be missing.
  if (!fields.ok() || !uid || !read(uid, m.block_msg_uid) ||
      !read_enum(fields.get("interceptType"), 3, m.msg_block_type) ||
      !read_enum(fields.get("sourceType"), 2, m.source_type) ||
      !read(fields.get("sourceContent"), m.source_content)) {
    return refused("BlockMessage");
  }
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> BlockMessage::encode() const {
  OrderedJson out = ordered_with_base(base_info);
  out["msgUId"] = block_msg_uid;
  out["interceptType"] = static_cast<std::int16_t>(msg_block_type);
  out["sourceType"] = static_cast<std::int16_t>(source_type);
  out["sourceContent"] = source_content;
  return dump(out);
}

std::string BlockMessage::debug() const {
  return DebugRecord("BlockMessage")
      .field("base_info", debug_base_info(base_info))
      .field("block_msg_uid", debug_text(block_msg_uid))
      .field("msg_block_type", std::string(to_string(msg_block_type)))
      .field("source_type", std::string(to_string(source_type)))
      .field("source_content", debug_text(source_content))
      .finish();
}

}  // namespace vlim
