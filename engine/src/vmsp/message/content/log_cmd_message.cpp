/*
 * Converts a request for log records to and from JSON. from_json accepts a keyed object or a plain
 * array: both branches only fill the same five pointers, and one shared step then reads the values
 * into the message. encode has a single form, the object, so a message read from an array is
 * written back with keys.
 */
#include "engine/src/vmsp/message/content/log_cmd_message.h"

namespace vlim {

using namespace content_json;

MessageType LogCmdMessage::get_msg_type() {
  return MessageType{"VL:LogCmdMsg", MessageFlag::None, false, true, false};
}

content_json::JsonResult<LogCmdMessage> LogCmdMessage::from_json(std::string_view text) {
  const auto value = parse_value(text);
  if (!value) return refused("LogCmdMessage");
  const Value* log_id = nullptr;
  const Value* start = nullptr;
  const Value* end = nullptr;
  const Value* platform = nullptr;
  const Value* uri = nullptr;
  // Declared outside the branch so that it still exists when the pointers taken from it are read
  // below.
  std::optional<Fields> fields;
  if (const Object* object = value->as_object()) {
    fields.emplace(*object, std::initializer_list<std::string_view>{"logId", "startTime", "endTime",
                                                                    "platform", "uri"});
    if (!fields->ok()) return refused("LogCmdMessage");
    log_id = fields->get("logId");
    start = fields->get("startTime");
    end = fields->get("endTime");
    platform = fields->get("platform");
    uri = fields->get("uri");
  } else if (const Array* v = positional(*value, 5, 5)) {
    // positional was given 5 as both bounds, so indexes 0 to 4 exist.
    log_id = &(*v)[0];
    start = &(*v)[1];
    end = &(*v)[2];
    platform = &(*v)[3];
    uri = &(*v)[4];
  } else {
    return refused("LogCmdMessage");
  }
  LogCmdMessage m;
  // A null platform or uri is refused before read sees it; the other three pointers go to read as
  // they are.
  if (!platform || !uri || !read(log_id, m.log_id) || !read(start, m.start_time) ||
      !read(end, m.end_time) || !read(platform, m.platform) || !read(uri, m.uri)) {
    return refused("LogCmdMessage");
  }
  return m;
}

Result<std::string> LogCmdMessage::encode() const {
  OrderedJson out = OrderedJson::object();
  out["logId"] = log_id;
  out["startTime"] = start_time;
  out["endTime"] = end_time;
  out["platform"] = platform;
  out["uri"] = uri;
  return dump(out);
}

std::string LogCmdMessage::debug() const {
  return DebugRecord("LogCmdMessage")
      .field("log_id", debug_text(log_id))
      .field("start_time", std::to_string(start_time))
      .field("end_time", std::to_string(end_time))
      .field("platform", debug_text(platform))
      .field("uri", debug_text(uri))
      .finish();
}

}  // namespace vlim
