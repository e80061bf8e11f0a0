/*
 * Reads, writes and prints the list of message uids in a burn notice, together with the base part.
 */
#include "engine/src/vmsp/message/content/burn_notice_message.h"

namespace vlim {

using namespace content_json;

MessageType BurnNoticeMessage::msg_type() {
  return MessageType{"VL:BurnNoticeMsg", MessageFlag::None, false, true, false};
}

content_json::JsonResult<BurnNoticeMessage> BurnNoticeMessage::from_json(std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("BurnNoticeMessage");
  const Fields fields(*object, {"burnMessageUIds"});
  BurnNoticeMessage m;
  // An absent list is accepted and leaves the vector empty, but a single element that is not a
  // string refuses the whole message. A repeated key is refused through ok().
  if (!fields.ok() || !read(fields.get("burnMessageUIds"), m.burn_message_uid_vec)) {
    return refused("BurnNoticeMessage");
  }
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> BurnNoticeMessage::encode() const {
  OrderedJson out = ordered_with_base(base_info);
  out["burnMessageUIds"] = burn_message_uid_vec;
  return dump(out);
}

std::string BurnNoticeMessage::debug() const {
  return DebugRecord("BurnNoticeMessage")
      .field("base_info", debug_base_info(base_info))
      .field("burn_message_uid_vec", debug_list(burn_message_uid_vec))
      .finish();
}

}  // namespace vlim
