/*
 * Converts a read-status notice, which carries one send time besides the base part, between JSON
 * text and its typed form. Parsing accepts the time in two notations, while encoding writes it as
 * a number.
 */
#include "engine/src/vmsp/message/content/sync_read_status_message.h"

#include "engine/src/vmsp/message/utils.h"

namespace vlim {

using namespace content_json;

MessageType SyncReadStatusMessage::get_msg_type() {
  return MessageType{"VL:SRSMsg", MessageFlag::None, false, true, true};
}

content_json::JsonResult<SyncReadStatusMessage> SyncReadStatusMessage::from_json(
    std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("SyncReadStatusMessage");
  const Fields fields(*object, {"lastMessageSendTime"});
  if (!fields.ok()) return refused("SyncReadStatusMessage");
  SyncReadStatusMessage m;
  // An absent time leaves the default 0 and the message is still accepted; a time that is present
  // but cannot be converted refuses it.
  if (const Value* time = fields.get("lastMessageSendTime")) {
    // Both 1500 and "1500" give 1500 here.
    const auto n = deserializer_int_or_str_to_i64(*time);
    if (!n) return refused("SyncReadStatusMessage");
    m.last_message_send_time = *n;
  }
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> SyncReadStatusMessage::encode() const {
  OrderedJson out = ordered_with_base(base_info);
  out["lastMessageSendTime"] = last_message_send_time;
  return dump(out);
}

std::string SyncReadStatusMessage::debug() const {
  return DebugRecord("SyncReadStatusMessage")
      .field("base_info", debug_base_info(base_info))
      .field("last_message_send_time", std::to_string(last_message_send_time))
      .finish();
}

}  // namespace vlim
