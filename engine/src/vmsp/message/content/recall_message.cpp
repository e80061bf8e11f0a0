/*
 * Converts the recall command and the recall notification between their structs and JSON. The
 * command names the message to recall by conversation, uid and sent time; the notification carries
 * the operator, the times and the original content of a recalled message. Both parsers read their
 * fields in one chain of conditions and refuse the message at the first that fails, then attach
 * the base part. The encoders write every field of their own, set or not.
 */
#include "engine/src/vmsp/message/content/recall_message.h"

#include "engine/src/vmsp/message/utils.h"

namespace vlim {

using namespace content_json;

namespace {

// The tolerant boolean reader (true/false, 0/1, "true", "1" ...).
bool read_loose_bool(const Value* value, bool& out) {
  // An absent flag is no failure: `out` keeps the value it had. A value that cannot be read as a
  // boolean fails and also leaves `out` as it was.
  if (!value) return true;
  const auto b = deserializer_bool_or_int_to_bool(*value);
  if (!b) return false;
  out = *b;
  return true;
}

}  // namespace

RecallCommandMessage RecallCommandMessage::new_(std::string msg_uid, ConversationType conv_type,
                                                std::string target_id, std::int64_t sent_time,
                                                std::optional<BaseInfo> base_info) {
  // Channel, flags and extra are not parameters and keep the values of a fresh message; a caller
  // that needs others sets them on the result.
  RecallCommandMessage m;
  m.base_info = std::move(base_info);
  m.conv_type = conv_type;
  m.target_id = std::move(target_id);
  m.msg_uid = std::move(msg_uid);
  m.sent_time = sent_time;
  return m;
}

MessageType RecallCommandMessage::get_msg_type() {
  return MessageType{"VL:RcCmd", MessageFlag::None, false, true, false};
}

content_json::JsonResult<RecallCommandMessage> RecallCommandMessage::from_json(
    std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("RecallCommandMessage");
  const Fields fields(*object, {"conversationType", "targetId", "channelId", "messageUId",
                                "sentTime", "isAdmin", "isDelete", "disablePush", "extra"});
  RecallCommandMessage m;
  // Read as a plain number first and converted only after the whole chain has passed, so a refused
  // command never reaches the conversion and its log record.
  std::int32_t conv_type = 0;
  if (!fields.ok() || !read(fields.get("conversationType"), conv_type) ||
      !read(fields.get("targetId"), m.target_id) || !read(fields.get("channelId"), m.channel_id) ||
      !read(fields.get("messageUId"), m.msg_uid) || !read(fields.get("sentTime"), m.sent_time) ||
      !read_loose_bool(fields.get("isAdmin"), m.is_admin) ||
      !read_loose_bool(fields.get("isDelete"), m.is_delete) ||
      !read_loose_bool(fields.get("disablePush"), m.is_disable_push) ||
      !read(fields.get("extra"), m.extra)) {
    return refused("RecallCommandMessage");
  }
  // An absent type stays NotSupportedYet(0) without a record; a present one
  // outside the table is logged by the conversion.
  if (fields.get("conversationType")) m.conv_type = ConversationType::from_i32(conv_type);
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> RecallCommandMessage::encode() const {
  // Built on SortedJson, where the notification below uses OrderedJson. False flags and empty
  // texts are written too, and flags go out as real booleans whatever form they arrived in.
  SortedJson out = sorted_with_base(base_info);
  out["conversationType"] = conv_type.to_i32();
  out["targetId"] = target_id;
  out["channelId"] = channel_id;
  out["messageUId"] = msg_uid;
  out["sentTime"] = sent_time;
  out["isAdmin"] = is_admin;
  out["isDelete"] = is_delete;
  out["disablePush"] = is_disable_push;
  out["extra"] = extra;
  return dump(out);
}

MessageType RecallNotificationMessage::get_msg_type() {
  // Differs from the command's type in two places besides the name: MessageFlag::Save instead of
  // None, and false instead of true as the fourth value.
  return MessageType{"VL:RcNtf", MessageFlag::Save, false, false, false};
}

content_json::JsonResult<RecallNotificationMessage> RecallNotificationMessage::from_json(
    std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("RecallNotificationMessage");
  const Fields fields(*object, {"operatorId", "recallTime", "originalObjectName", "recallContent",
                                "originalMessageContent", "recallActionTime", "admin", "delete"});
  RecallNotificationMessage m;
  if (!fields.ok() || !read(fields.get("operatorId"), m.operator_id) ||
      !read(fields.get("recallTime"), m.recall_time) ||
      !read(fields.get("originalObjectName"), m.original_object_name) ||
      !read(fields.get("recallContent"), m.recall_content) ||
      !read(fields.get("originalMessageContent"), m.original_content) ||
      !read(fields.get("recallActionTime"), m.action_time) ||
      !read(fields.get("admin"), m.is_admin) || !read(fields.get("delete"), m.is_deleted)) {
    return refused("RecallNotificationMessage");
  }
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> RecallNotificationMessage::encode() const {
  OrderedJson out = ordered_with_base(base_info);
  // Several keys differ from the member names: original_content is "originalMessageContent",
  // action_time is "recallActionTime" and is_deleted is "delete". They must match the keys listed
  // in from_json, or a notification written here would lose those fields when read back.
  out["operatorId"] = operator_id;
  out["recallTime"] = recall_time;
  out["originalObjectName"] = original_object_name;
  out["recallContent"] = recall_content;
  out["originalMessageContent"] = original_content;
  out["recallActionTime"] = action_time;
  out["admin"] = is_admin;
  out["delete"] = is_deleted;
  return dump(out);
}

Result<std::string> RecallNotificationMessage::get_base_info_encoded() const {
  // Without a base part the result is an empty string, not an empty JSON object. Otherwise only
  // the base keys are written, since none of the notification's own fields are added before the
  // dump.
  if (!base_info) return std::string();
  return dump(ordered_with_base(base_info));
}

std::string RecallCommandMessage::debug() const {
  return DebugRecord("RecallCommandMessage")
      .field("base_info", debug_base_info(base_info))
      .field("conv_type", conv_type.to_string())
      .field("target_id", debug_text(target_id))
      .field("channel_id", debug_text(channel_id))
      .field("msg_uid", debug_text(msg_uid))
      .field("sent_time", std::to_string(sent_time))
      .field("is_admin", is_admin)
      .field("is_delete", is_delete)
      .field("is_disable_push", is_disable_push)
      .field("extra", debug_text(extra))
      .finish();
}

std::string RecallNotificationMessage::debug() const {
  return DebugRecord("RecallNotificationMessage")
      .field("base_info", debug_base_info(base_info))
      .field("operator_id", debug_text(operator_id))
      .field("recall_time", std::to_string(recall_time))
      .field("original_object_name", debug_text(original_object_name))
      .field("recall_content", debug_text(recall_content))
      .field("original_content", debug_text(original_content))
      .field("action_time", std::to_string(action_time))
      .field("is_admin", is_admin)
      .field("is_deleted", is_deleted)
      .finish();
}

}  // namespace vlim
