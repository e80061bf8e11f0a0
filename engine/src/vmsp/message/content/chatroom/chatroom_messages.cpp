/*
 * Parses the chat-room notices into typed messages and prints them for debugging. Each from_json
 * finds its values by key, or for two of the kinds also by array position, and hands them to
 * shared readers; one value that does not fit refuses the whole message. Values travel as pointers
 * into the parsed tree, so that tree must stay alive until the reads are done, and a null pointer
 * means the value was absent. The ban and block notices share one six-value reader and one debug
 * function, which the class template in the header calls.
 */
#include "engine/src/vmsp/message/content/chatroom/chatroom_messages.h"

namespace vlim {

using namespace content_json;

namespace {

// Only the name varies. The ban and block notices build their type in the header's template with
// the same flags, so a change to the flags here does not reach them.
MessageType chatroom_type(const char* object_name) {
  return MessageType{object_name, MessageFlag::None, false, true, false};
}

// A member's action: 0 (left) or 1 (joined).
bool read_action(const Value* value, std::uint16_t& out) {
  // Read into a local first, so that a refused value such as 2 leaves `out` untouched.
  std::uint16_t n = 0;
  if (!read(value, n) || n > 1) return false;
  out = n;
  return true;
}

// An event kind through its own reader; absent keeps the default.
template <class E, class Reader>
bool read_event(const Value* value, Reader reader, std::string_view key, E& out) {
  // Absence is no error here, so a caller that requires the value must check the pointer first, as
  // the sync notice does.
  if (!value) return true;
  const auto event = reader(*value, key);
  if (!event) return false;
  out = *event;
  return true;
}

// These overloads tie each event type to its reader, which lets read_member_event stay one
// template for both notices.
bool read_event(const Value* value, ChatroomMemberBannedEventType& out) {
  return read_event(value, read_chatroom_member_banned_event_type, "operateType", out);
}
bool read_event(const Value* value, ChatroomMemberBlockedEventType& out) {
  return read_event(value, read_chatroom_member_blocked_event_type, "operateType", out);
}

std::string debug_member_actions(const std::vector<ChatroomMemberActionInfo>& actions) {
  std::string out = "[";
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) out += ", ";
    out += DebugRecord("ChatroomMemberActionInfo")
               .field("member_id", debug_text(actions[i].member_id))
               .field("action_type", std::to_string(actions[i].action_type))
               .finish();
  }
  return out + "]";
}

template <class E>
std::string debug_event(E event) {
  return std::string(to_string(event));
}

// A member is either an object with "userId" and "status" or an array of exactly two, id then
// status; the pair "u1", 1 gives the same result as the object with those values. Both values are
// required in either form.
bool read_member(const Value& value, ChatroomMemberActionInfo& out) {
  const Value* id = nullptr;
  const Value* status = nullptr;
  std::optional<Fields> fields;
  if (const Object* object = value.as_object()) {
    // The list type is written out because emplace cannot deduce it from bare braces.
    fields.emplace(*object, std::initializer_list<std::string_view>{"userId", "status"});
    if (!fields->ok()) return false;
    id = fields->get("userId");
    status = fields->get("status");
  } else if (const Array* values = positional(value, 2, 2)) {
    id = &(*values)[0];
    status = &(*values)[1];
  } else {
    return false;
  }
  return id && status && read(id, out.member_id) && read_action(status, out.action_type);
}

// The six values of a ban or block notice, by key or by position.
template <class M>
bool read_member_event(const Value* room, const Value* type, const Value* duration,
                       const Value* operate, const Value* users, const Value* extra, M& m) {
  return read(room, m.room_id) && read_event(type, m.event_type) &&
         read(duration, m.duration_time) && read(operate, m.operate_time) &&
         read(users, m.user_id_vec) && read(extra, m.extra);
}

// Listing "extra" here makes it an own key, which is why Fields keeps it out of the base part even
// though the base part has a key of that name.
const std::initializer_list<std::string_view> kMemberEventKeys = {
    "chatroomId", "operateType", "durationTime", "operateTime", "userList", "extra"};

template <class M>
bool read_member_event_object(const Fields& fields, M& m) {
  // ok() comes first, so a repeated key refuses the notice before a value is read.
  return fields.ok() && read_member_event(fields.get("chatroomId"), fields.get("operateType"),
                                          fields.get("durationTime"), fields.get("operateTime"),
                                          fields.get("userList"), fields.get("extra"), m);
}

}  // namespace

content_json::JsonResult<ChatroomKVNoticeMessage> ChatroomKVNoticeMessage::from_json(
    std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("ChatroomKVNoticeMessage");
  ChatroomKVNoticeMessage m;
  // With no own keys, "extra" and the other base keys go to the base part and the remaining
  // members are ignored.
  m.base_info = Fields(*object, {}).base_info();
  return m;
}

MessageType ChatroomMemberChangedMessage::get_msg_type() {
  return chatroom_type("VL:ChrmMemChange");
}

// Accepts an object or a two-element array, list before count. Neither form reads the base part,
// so base_info stays as constructed.
content_json::JsonResult<ChatroomMemberChangedMessage> ChatroomMemberChangedMessage::from_json(
    std::string_view text) {
  const auto value = parse_value(text);
  if (!value) return refused("ChatroomMemberChangedMessage");
  const Value* users = nullptr;
  const Value* count = nullptr;
  std::optional<Fields> fields;
  if (const Object* object = value->as_object()) {
    fields.emplace(*object, std::initializer_list<std::string_view>{"userList", "memberCount"});
    if (!fields->ok()) return refused("ChatroomMemberChangedMessage");
    users = fields->get("userList");
    count = fields->get("memberCount");
  } else if (const Array* values = positional(*value, 2, 2)) {
    users = &(*values)[0];
    count = &(*values)[1];
  }
  // Also catches a value that is neither an object nor a two-element array, since both pointers
  // are then still null.
  if (!users || !count) return refused("ChatroomMemberChangedMessage");
  const Array* list = users->as_array();
  ChatroomMemberChangedMessage m;
  if (!list || !read(count, m.member_count)) return refused("ChatroomMemberChangedMessage");
  // Sized up front so that read_member fills each slot in place. An empty list is valid, but one
  // bad member refuses the whole notice instead of being skipped.
  m.member_action_vec.resize(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (!read_member((*list)[i], m.member_action_vec[i]))
      return refused("ChatroomMemberChangedMessage");
  }
  return m;
}

// A missing room id is not refused: read() accepts the null pointer and room_id stays empty.
content_json::JsonResult<ChatroomMemberBannedMessage> ChatroomMemberBannedMessage::from_json(
    std::string_view text) {
  const auto value = parse_value(text);
  if (!value) return refused("ChatroomMemberBannedMessage");
  ChatroomMemberBannedMessage m;
  if (const Object* object = value->as_object()) {
    // Keys it does not name are ignored; the base part is not read.
    if (!read_member_event_object(Fields(*object, kMemberEventKeys), m))
      return refused("ChatroomMemberBannedMessage");
    return m;
  }
  // Arrays of up to six values pass and seven are refused. Position decides the meaning, in the
  // order of kMemberEventKeys.
  const Array* v = positional(*value, 0, 6);
  if (!v ||
      !read_member_event(at(*v, 0), at(*v, 1), at(*v, 2), at(*v, 3), at(*v, 4), at(*v, 5), m)) {
    return refused("ChatroomMemberBannedMessage");
  }
  return m;
}

content_json::JsonResult<ChatroomMemberBlockedMessage> ChatroomMemberBlockedMessage::from_json(
    std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("ChatroomMemberBlockedMessage");
  // Named, unlike in the ban notice, because the base part is taken from it once the own values
  // have been read. There is no array form here.
  const Fields fields(*object, kMemberEventKeys);
  ChatroomMemberBlockedMessage m;
  if (!read_member_event_object(fields, m)) return refused("ChatroomMemberBlockedMessage");
  m.base_info = fields.base_info();
  return m;
}

MessageType ChatroomMultiClientSyncMessage::get_msg_type() {
  return chatroom_type("VL:ChrmSyncMsg");
}

content_json::JsonResult<ChatroomMultiClientSyncMessage> ChatroomMultiClientSyncMessage::from_json(
    std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("ChatroomMultiClientSyncMessage");
  const Fields fields(*object, {"chatroomId", "status", "reason", "time", "extra"});
  const Value* room = fields.get("chatroomId");
  const Value* status = fields.get("status");
  const Value* reason = fields.get("reason");
  const Value* time = fields.get("time");
  // The required keys are checked here because read_event and the string read() treat a null
  // pointer as success. "extra" may be missing.
  if (!fields.ok() || !room || !status || !reason || !time)
    return refused("ChatroomMultiClientSyncMessage");
  ChatroomMultiClientSyncMessage m;
  if (!read(room, m.room_id) ||
      !read_event(status, read_chatroom_multi_client_sync_event_type, "status", m.event_type) ||
      !read_event(reason, read_chatroom_multi_client_sync_quit_type, "reason", m.quit_type) ||
      !read(time, m.operate_time) || !read(fields.get("extra"), m.extra)) {
    return refused("ChatroomMultiClientSyncMessage");
  }
  m.base_info = fields.base_info();
  return m;
}

std::string ChatroomKVNoticeMessage::debug() const {
  return DebugRecord("ChatroomKVNoticeMessage")
      .field("base_info", debug_base_info(base_info))
      .finish();
}

std::string ChatroomMemberChangedMessage::debug() const {
  return DebugRecord("ChatroomMemberChangedMessage")
      .field("base_info", debug_base_info(base_info))
      .field("member_action_vec", debug_member_actions(member_action_vec))
      .field("member_count", std::to_string(member_count))
      .finish();
}

std::string ChatroomMultiClientSyncMessage::debug() const {
  return DebugRecord("ChatroomMultiClientSyncMessage")
      .field("base_info", debug_base_info(base_info))
      .field("room_id", debug_text(room_id))
      .field("event_type", debug_event(event_type))
      .field("quit_type", debug_event(quit_type))
      .field("operate_time", std::to_string(operate_time))
      .field("extra", debug_text(extra))
      .finish();
}

}  // namespace vlim

namespace vlim::content_json {

// Takes the event as text, so it need not be a template and serves both member-event classes.
std::string debug_member_event(std::string_view kind, const std::optional<BaseInfo>& base_info,
                               const std::string& room_id, std::string_view event,
                               std::int64_t duration_time, std::int64_t operate_time,
                               const std::vector<std::string>& user_id_vec,
                               const std::string& extra) {
  return DebugRecord(kind)
      .field("base_info", debug_base_info(base_info))
      .field("room_id", debug_text(room_id))
      .field("event_type", event)
      .field("duration_time", std::to_string(duration_time))
      .field("operate_time", std::to_string(operate_time))
      .field("user_id_vec", debug_list(user_id_vec))
      .field("extra", debug_text(extra))
      .finish();
}

}  // namespace vlim::content_json
