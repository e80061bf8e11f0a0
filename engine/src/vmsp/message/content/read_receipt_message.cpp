/*
 * Converts the read receipt messages between their structs and JSON, and renders them for debug
 * output. Each from_json parses the text, reads the known keys and refuses the whole message when
 * one of these steps fails; encode writes the same keys back. ReadReceiptMessage stands apart: it
 * has no base part and also accepts a positional array. The group response gathers its receipts in
 * a sorted map of sets, which its parser, its builders and its encoder share.
 */
#include "engine/src/vmsp/message/content/read_receipt_message.h"

#include "engine/src/vmsp/message/utils.h"

namespace vlim {

using namespace content_json;

namespace {

std::string_view to_string(ReadReceiptMessageType type) {
  return type == ReadReceiptMessageType::Uid ? "Uid" : "Time";
}

// Users and uids come out in the sorted order of the containers. User u1 with m1 and m2 gives one
// entry of the shape u1: {m1, m2}, each text passed through debug_text; first_uid starts anew for
// each user.
std::string debug_receipt_map(const std::map<std::string, std::set<std::string>>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [user_id, uids] : map) {
    if (!first) out += ", ";
    first = false;
    out += debug_text(user_id) + ": {";
    bool first_uid = true;
    for (const auto& uid : uids) {
      if (!first_uid) out += ", ";
      first_uid = false;
      out += debug_text(uid);
    }
    out += "}";
  }
  return out + "}";
}

// Holds the settings the receipt types have in common, so that they differ only in name and in
// is_delete, which is true for "VL:ReadNtf" alone.
MessageType command_type(const char* object_name, bool is_delete) {
  return MessageType{object_name, MessageFlag::None, false, true, is_delete};
}

// The values of a private receipt, by position or by key.
bool read_receipt_values(const Value* send_time, const Value* uid, const Value* type,
                         ReadReceiptMessage& m) {
  if (!read(send_time, m.last_message_send_time)) return false;
  // A missing uid leaves the field unset, while a present one that yields no text refuses the
  // receipt.
  if (uid) {
    // Tolerant: a number or any other value becomes its JSON text.
    const auto text = deserializer_to_string_with_option(*uid);
    if (!text) return false;
    m.last_message_uid = *text;
  }
  std::optional<std::uint8_t> kind;
  if (!read(type, kind)) return false;
  // Only 2 selects Uid. An absent type compares unequal to 2 and gives Time, as does an unknown
  // number such as 7, so a newer kind does not make the receipt fail.
  m.last_message_type = kind == 2 ? ReadReceiptMessageType::Uid : ReadReceiptMessageType::Time;
  return true;
}

}  // namespace

MessageType ReadReceiptMessage::get_msg_type() {
  return command_type("VL:ReadNtf", true);
}

content_json::JsonResult<ReadReceiptMessage> ReadReceiptMessage::from_json(std::string_view text) {
  // Parsed as a general value, not with parse_object as the other messages are, because the top
  // level may be an object or an array.
  const auto value = parse_value(text);
  if (!value) return refused("ReadReceiptMessage");
  ReadReceiptMessage m;
  if (const Object* object = value->as_object()) {
    const Fields fields(*object, {"lastMessageSendTime", "messageUId", "type"});
    if (!fields.ok() || !read_receipt_values(fields.get("lastMessageSendTime"),
                                             fields.get("messageUId"), fields.get("type"), m)) {
      return refused("ReadReceiptMessage");
    }
    return m;
  }
  const Array* array = positional(*value, 0, 3);
  // Positions stand for send time, uid and type: [5, "m1", 2] gives send time 5, uid m1 and kind
  // Uid, the same as the object form with those values.
  if (!array || !read_receipt_values(at(*array, 0), at(*array, 1), at(*array, 2), m)) {
    return refused("ReadReceiptMessage");
  }
  return m;
}

Result<std::string> ReadReceiptMessage::encode() const {
  OrderedJson out = OrderedJson::object();
  // Unset values are left out, but "type" is written in every case as 1 or 2. A receipt read with
  // type 7 is therefore written back with 1. The output is always the object form, also for a
  // receipt that came as an array.
  if (last_message_send_time) out["lastMessageSendTime"] = *last_message_send_time;
  if (last_message_uid) out["messageUId"] = *last_message_uid;
  out["type"] = static_cast<int>(last_message_type);
  return dump(out);
}

MessageType ReadReceiptRequestV1Message::get_msg_type() {
  return command_type("VL:RRReqMsg", false);
}

content_json::JsonResult<ReadReceiptRequestV1Message> ReadReceiptRequestV1Message::from_json(
    std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("ReadReceiptRequestV1Message");
  const Fields fields(*object, {"messageUId"});
  ReadReceiptRequestV1Message m;
  if (!fields.ok() || !read(fields.get("messageUId"), m.message_uid))
    return refused("ReadReceiptRequestV1Message");
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> ReadReceiptRequestV1Message::encode() const {
  OrderedJson out = ordered_with_base(base_info);
  out["messageUId"] = message_uid;
  return dump(out);
}

ReadReceiptResponseV1Message ReadReceiptResponseV1Message::from_pairs(
    std::vector<SendReadReceiptResponseMessageData> pairs) {
  ReadReceiptResponseV1Message m;
  // Going through add_receipt groups the pairs by user and drops repeats: (u1, m1), (u1, m2), (u1,
  // m1) becomes u1 with {m1, m2}. The list order is not kept.
  for (const auto& pair : pairs) m.add_receipt(pair.user_id, pair.message_uid);
  return m;
}

MessageType ReadReceiptResponseV1Message::get_msg_type() {
  return command_type("VL:RRRspMsg", false);
}

void ReadReceiptResponseV1Message::add_receipt(const std::string& user_id,
                                               const std::string& message_uid) {
  // operator[] creates an empty set for a user seen for the first time, and inserting a uid
  // already there changes nothing.
  receipt_map[user_id].insert(message_uid);
}

std::vector<std::string> ReadReceiptResponseV1Message::get_user_ids() const {
  std::vector<std::string> ids;
  ids.reserve(receipt_map.size());
  // Each user appears once, in ascending order of the ids, not in the order of adding.
  for (const auto& [user_id, uids] : receipt_map) ids.push_back(user_id);
  return ids;
}

std::optional<std::set<std::string>> ReadReceiptResponseV1Message::get_message_set_by_user_id(
    const std::string& user_id) const {
  // Uses find because operator[] would add the missing user and is not available on a const map.
  const auto it = receipt_map.find(user_id);
  if (it == receipt_map.end()) return std::nullopt;
  return it->second;
}

content_json::JsonResult<ReadReceiptResponseV1Message> ReadReceiptResponseV1Message::from_json(
    std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("ReadReceiptResponseV1Message");
  const Fields fields(*object, {"receiptMessageDic"});
  if (!fields.ok()) return refused("ReadReceiptResponseV1Message");
  ReadReceiptResponseV1Message m;
  // A missing dictionary is accepted and leaves the map empty; one that is not an object refuses
  // the message.
  if (const Value* dic = fields.get("receiptMessageDic")) {
    const Object* users = dic->as_object();
    if (!users) return refused("ReadReceiptResponseV1Message");
    // A map, not a record: a user id given twice keeps its later array.
    for (const Member& user : users->members) {
      std::vector<std::string> uids;
      // One bad list refuses the whole response, not just that user's part.
      if (!read(&user.value, uids)) return refused("ReadReceiptResponseV1Message");
      // Repeats and order are lost in the set: ["m2", "m1", "m2"] becomes {m1, m2}. An empty array
      // still leaves the user as a key with an empty set.
      m.receipt_map[user.key] = std::set<std::string>(uids.begin(), uids.end());
    }
  }
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> ReadReceiptResponseV1Message::encode() const {
  OrderedJson out = ordered_with_base(base_info);
  // Starts as an object so that a response without receipts still writes {}. The uids go out as
  // sorted arrays, so the text may differ from the one that was parsed.
  OrderedJson dic = OrderedJson::object();
  for (const auto& [user_id, uids] : receipt_map) {
    dic[user_id] = std::vector<std::string>(uids.begin(), uids.end());
  }
  out["receiptMessageDic"] = std::move(dic);
  return dump(out);
}

MessageType GroupReadReceiptV2Message::get_msg_type() {
  return command_type("VL:RRMsg", false);
}

content_json::JsonResult<GroupReadReceiptV2Message> GroupReadReceiptV2Message::from_json(
    std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("GroupReadReceiptV2Message");
  const Fields fields(*object, {"msgId", "rrn", "tmn"});
  GroupReadReceiptV2Message m;
  // The short keys pair up as "rrn" with read_count and "tmn" with total_count; encode must keep
  // the same pairing.
  if (!fields.ok() || !read(fields.get("msgId"), m.msg_uid) ||
      !read(fields.get("rrn"), m.read_count) || !read(fields.get("tmn"), m.total_count)) {
    return refused("GroupReadReceiptV2Message");
  }
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> GroupReadReceiptV2Message::encode() const {
  OrderedJson out = ordered_with_base(base_info);
  out["msgId"] = msg_uid;
  out["rrn"] = read_count;
  out["tmn"] = total_count;
  return dump(out);
}

std::string ReadReceiptMessage::debug() const {
  return DebugRecord("ReadReceiptMessage")
      .field("last_message_send_time", debug_option(last_message_send_time))
      .field("last_message_uid", debug_option(last_message_uid))
      .field("last_message_type", std::string(to_string(last_message_type)))
      .finish();
}

std::string ReadReceiptRequestV1Message::debug() const {
  return DebugRecord("ReadReceiptRequestV1Message")
      .field("base_info", debug_base_info(base_info))
      .field("message_uid", debug_text(message_uid))
      .finish();
}

std::string ReadReceiptResponseV1Message::debug() const {
  return DebugRecord("ReadReceiptResponseV1Message")
      .field("base_info", debug_base_info(base_info))
      .field("receipt_map", debug_receipt_map(receipt_map))
      .finish();
}

std::string GroupReadReceiptV2Message::debug() const {
  return DebugRecord("GroupReadReceiptV2Message")
      .field("base_info", debug_base_info(base_info))
      .field("msg_uid", debug_text(msg_uid))
      .field("read_count", std::to_string(read_count))
      .field("total_count", std::to_string(total_count))
      .finish();
}

}  // namespace vlim
