/*
 * Maps the small message value types to and from their numbers, names, topic strings and stored
 * JSON. Numbers and topic prefixes coming in become enum values, with a defined fallback where
 * nothing matches; ConversationType then chooses the send, query and clean-up topics from its
 * kind. The two read-receipt states share read_receipt_keys, which checks the keys while a
 * callback from each type fills its fields. Several lookups write to the developer log when they
 * fall back, whereas receipt parsing fails silently.
 */
#include "engine/src/vmsp/message/message_def.h"

#include <fmt/format.h>

#include <utility>

#include "common/debug_string.h"
#include "common/dev_log.h"
#include "common/json/json_fields.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"

namespace vlim {
namespace {

namespace dev_log = common::dev_log;
namespace json = common::json;

constexpr std::string_view kMessageDefTarget = "vlim::vmsp::message::message_def";

std::string_view kind_name(ConversationType::Kind kind) noexcept {
  using K = ConversationType::Kind;
  // Without a default label, compilers that check enum switches can point out a newly added kind.
  // The return after the switch covers values outside the enumerators.
  switch (kind) {
    case K::NotSupportedYet: return "NotSupportedYet";
    case K::Private: return "Private";
    case K::Discussion: return "Discussion";
    case K::Group: return "Group";
    case K::Chatroom: return "Chatroom";
    case K::CustomerService: return "CustomerService";
    case K::System: return "System";
    case K::AppPublicService: return "AppPublicService";
    case K::PublicService: return "PublicService";
    case K::PushService: return "PushService";
    case K::UltraGroup: return "UltraGroup";
    case K::Encrypted: return "Encrypted";
    case K::RtcRoom: return "RtcRoom";
  }
  return "NotSupportedYet";
}

// "userIdList": an object of non-negative integers; a user named twice keeps
// the last number.
json::JsonResult<RespondUserMap> read_user_map(const json::Value& value) {
  auto object = json::expect_object(value, "userIdList");
  if (!object) return std::unexpected(object.error());
  RespondUserMap map;
  // An upper bound, since repeated users collapse into one entry.
  map.reserve((*object)->size());
  for (const json::Member& m : (*object)->members) {
    auto n = json::expect_integer<std::uint64_t>(m.value, m.key);
    if (!n) return std::unexpected(n.error());
    // Repeats are tolerated here, unlike the receipt's own keys: {"u1":1,"u1":5} gives u1 the
    // number 5.
    map.insert_or_assign(m.key, *n);
  }
  return map;
}

nlohmann::ordered_json user_map_json(const RespondUserMap& map) {
  // An explicit object makes an empty map come out as {} rather than null. The users follow the
  // iteration order of the unordered map, so equal maps may give different texts; compare the
  // maps, not the strings.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [user, n] : map) out[user] = n;
  return out;
}

// Reads the declared keys of a receipt object: each at most once and of its
// declared type; `required` keys must be there.
template <class Fn>
bool read_receipt_keys(std::optional<std::string_view> text,
                       std::initializer_list<std::string_view> keys,
                       std::initializer_list<std::string_view> required, Fn&& assign) {
  if (!text) return false;
  auto object = json::parse_object(*text);
  if (!object) return false;
  // Driven by the declared keys, not by the text, so unknown keys are ignored and `assign` runs in
  // the order of `keys`.
  for (std::string_view key : keys) {
    auto value = json::unique_member(*object, key);
    if (!value) return false;
    // A null pointer means the key is absent; an optional one then keeps the default of its field.
    // A JSON null is a present value and goes to `assign`.
    if (*value == nullptr) {
      for (std::string_view r : required) {
        if (r == key) return false;
      }
      continue;
    }
    // Earlier keys may already have been assigned when this fails, so callers must discard their
    // half-filled result.
    if (!assign(key, **value)) return false;
  }
  return true;
}

}  // namespace

ConversationType ConversationType::from_i32(std::int32_t n) {
  // The cast relies on the enumerators being contiguous from 1 to 12, so a new kind must move the
  // upper bound too. 12 gives RtcRoom; 0 and 13 are both logged and carried, and to_i32 returns
  // them unchanged.
  if (n >= 1 && n <= 12) return ConversationType(static_cast<Kind>(n));
  dev_log::error(kMessageDefTarget, "unsupported conversation type: {}.", n);
  return not_supported_yet(n);
}

// The counterpart of get_send_method: a topic "pgMsgP" arrives here as "pg" and gives Group.
// PushService and Encrypted have no prefix of their own.
ConversationType ConversationType::decode_post_method(std::string_view prefix) noexcept {
  if (prefix == "pp") return Private;
  if (prefix == "pd") return Discussion;
  if (prefix == "pg") return Group;
  if (prefix == "pb") return System;
  if (prefix == "ug") return UltraGroup;
  if (prefix == "pr") return RtcRoom;
  if (prefix == "chat") return Chatroom;
  if (prefix == "pmc") return AppPublicService;
  if (prefix == "pmp") return PublicService;
  // The only match by beginning: "pc" and any longer text starting with it give CustomerService.
  // None of the exact prefixes above starts with "pc", so none is captured here.
  if (prefix.starts_with("pc")) return CustomerService;
  // There is no number to carry for an unknown prefix, hence 0; unlike from_i32, nothing is
  // logged.
  return not_supported_yet(0);
}

std::string ConversationType::to_string() const {
  if (kind_ == NotSupportedYet) return fmt::format("NotSupportedYet({})", number_);
  return std::string(kind_name(kind_));
}

nlohmann::json ConversationType::to_json() const {
  // The doubled braces form one key-value pair, which the JSON library turns into an object such
  // as {"NotSupportedYet":13}.
  if (kind_ == NotSupportedYet) return nlohmann::json{{"NotSupportedYet", number_}};
  return std::string(kind_name(kind_));
}

// Kinds that set `base` get a suffix from the flag: Group gives "pgMsgS" for Status and "pgMsgP"
// for None, Save and Count alike. Kinds that return inside the switch have complete topic names
// and skip the suffix.
std::string ConversationType::get_send_method(MessageFlag flag) const {
  std::string_view base;
  switch (kind_) {
    case Private: base = "ppMsg"; break;
    case Discussion: base = "pdMsg"; break;
    case Group: base = "pgMsg"; break;
    case CustomerService: base = "pcMsg"; break;
    case System: base = "pbMsg"; break;
    case RtcRoom: base = "prMsg"; break;
    case UltraGroup: return "ugMsg";
    // Chatroom marks Status with "S" but has no "P" form, so it cannot share the common suffix
    // step.
    case Chatroom: return flag == MessageFlag::Status ? "chatMsgS" : "chatMsg";
    case AppPublicService: return "pmcMsgN";
    case PublicService: return "pmpMsgN";
    case PushService:
    case Encrypted:
    case NotSupportedYet:
      // Only `base` is replaced, so the suffix is still added and the result is "ppMsgP" or
      // "ppMsgS".
      dev_log::error(kMessageDefTarget, "unhandled conversation type: {}, return 'ppMsg'.", to_string());
      base = "ppMsg";
      break;
  }
  return std::string(base) + (flag == MessageFlag::Status ? "S" : "P");
}

std::string ConversationType::get_query_method() const {
  switch (kind_) {
    case Private: return "qryPMsg";
    case Discussion: return "qryDMsg";
    case Group: return "qryGMsg";
    case Chatroom: return "qryCHMsg";
    case CustomerService: return "qryCMsg";
    case System: return "qrySMsg";
    case AppPublicService: return "qryMCMsg";
    case PublicService: return "qryMPMsg";
    case UltraGroup: return "qryUgMsg";
    // Kinds without a query topic leave the switch to reach the log and the fallback, which is the
    // same topic Private uses. RtcRoom is among them although it has a send topic.
    case PushService:
    case Encrypted:
    case RtcRoom:
    case NotSupportedYet: break;
  }
  dev_log::error(kMessageDefTarget, "unhandled conversation type: {}, return 'qryPMsg'.", to_string());
  return "qryPMsg";
}

std::string ConversationType::get_clean_method() const {
  switch (kind_) {
    case Private: return "cleanPMsg";
    case Discussion: return "cleanDMsg";
    case Group: return "cleanGMsg";
    case CustomerService: return "cleanCMsg";
    case System: return "cleanSMsg";
    // Shares the clean-up topic of Group, although its send and query topics are its own.
    case UltraGroup: return "cleanGMsg";
    case Chatroom:
    case AppPublicService:
    case PublicService:
    case PushService:
    case Encrypted:
    case RtcRoom:
    case NotSupportedYet: break;
  }
  dev_log::error(kMessageDefTarget, "unhandled conversation type: {}, return '\"\"'.", to_string());
  // No substitute topic is given here, in contrast to the send and query methods, so callers must
  // check for an empty result before using it.
  return {};
}

bool ConversationType::is_support_directional_message() const noexcept {
  switch (kind_) {
    case Private:
    case CustomerService:
    case System:
    case PushService:
    case Encrypted: return false;
    // Every kind not listed above counts as supporting it, including NotSupportedYet. A new kind
    // does so as well until it is added to the list.
    default: return true;
  }
}

// Spelled out case by case so that a stray number never becomes an enum value without an
// enumerator. The original number is not kept: 35 becomes SENT, which is 30 if stored again.
SentStatus sent_status_from_i16(std::int16_t n) {
  switch (n) {
    case 10: return SentStatus::SENDING;
    case 20: return SentStatus::FAILED;
    case 30: return SentStatus::SENT;
    case 40: return SentStatus::RECEIVED;
    case 50: return SentStatus::READ;
    case 60: return SentStatus::DESTROYED;
    case 70: return SentStatus::CANCELED;
    default: break;
  }
  dev_log::error(kMessageDefTarget, "unhandled sent status: {}, return 'SENT'.", n);
  return SentStatus::SENT;
}

std::string_view to_string(SentStatus status) noexcept {
  switch (status) {
    case SentStatus::SENDING: return "SENDING";
    case SentStatus::FAILED: return "FAILED";
    case SentStatus::SENT: return "SENT";
    case SentStatus::RECEIVED: return "RECEIVED";
    case SentStatus::READ: return "READ";
    case SentStatus::DESTROYED: return "DESTROYED";
    case SentStatus::CANCELED: return "CANCELED";
  }
  return "SENT";
}

// Bits: 5 (1 + 4) sets is_read and is_download. Bits above 16 are ignored, so 37 (32 + 5) comes
// back from to_bits as 5. The initializers must stay in the order the fields are declared.
ReceivedStatus ReceivedStatus::from_bits(std::uint16_t bits) noexcept {
  return ReceivedStatus{
      .is_read = (bits & 1u) != 0,
      .is_listened = (bits & 2u) != 0,
      .is_download = (bits & 4u) != 0,
      .is_retrieved = (bits & 8u) != 0,
      .is_multiple_received = (bits & 16u) != 0,
  };
}

std::uint16_t ReceivedStatus::to_bits() const noexcept {
  // These masks must mirror from_bits exactly, or stored states change meaning when read back. The
  // OR is computed as unsigned int, hence the cast to the narrower type.
  return static_cast<std::uint16_t>((is_read ? 1u : 0u) | (is_listened ? 2u : 0u) |
                                    (is_download ? 4u : 0u) | (is_retrieved ? 8u : 0u) |
                                    (is_multiple_received ? 16u : 0u));
}

std::string ReceivedStatus::debug() const {
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format(
      "ReceivedStatus {{ is_read: {}, is_listened: {}, is_download: {}, is_retrieved: {}, "
      "is_multiple_received: {} }}",
      is_read, is_listened, is_download, is_retrieved, is_multiple_received);
}

std::string_view to_string(MessageDirection direction) noexcept {
  return direction == MessageDirection::Send ? "Send" : "Receive";
}

std::string_view to_string(MessageFlag flag) noexcept {
  // Flags are compared as whole values, not bit by bit: 3 is Count and not Save plus another bit,
  // and a combination such as 17 falls through to "None".
  switch (flag) {
    case MessageFlag::None: return "None";
    case MessageFlag::Save: return "Save";
    case MessageFlag::Count: return "Count";
    case MessageFlag::Status: return "Status";
  }
  return "None";
}

nlohmann::json MessageType::to_json() const {
  // A list made up of pairs that start with a string becomes an object. nlohmann::json sorts its
  // keys, so the order written here does not show in the output.
  return nlohmann::json{{"object_name", object_name},
                        {"flag", std::string(to_string(flag))},
                        {"is_media_msg", is_media_msg},
                        {"is_cmd_msg", is_cmd_msg},
                        {"is_delete_msg", is_delete_msg}};
}

std::string MessageType::debug() const {
  return fmt::format(
      "MessageType {{ object_name: {}, flag: {}, is_media_msg: {}, is_cmd_msg: {}, "
      "is_delete_msg: {} }}",
      common::debug_quote(object_name), to_string(flag), is_media_msg, is_cmd_msg, is_delete_msg);
}

std::optional<ReadReceiptInfo> ReadReceiptInfo::from_option_string(
    std::optional<std::string_view> text) {
  ReadReceiptInfo info;
  bool ok = read_receipt_keys(
      text, {"isReceiptRequestMessage", "hasRespond", "userIdList"}, {"isReceiptRequestMessage"},
      [&info](std::string_view key, const json::Value& value) {
        if (key == "userIdList") {
          auto map = read_user_map(value);
          if (map) info.respond_user_map = std::move(*map);
          return map.has_value();
        }
        auto b = json::expect_bool(value, key);
        // The conditional yields a reference to one of two bool fields, which is then assigned.
        // Any key other than "hasRespond" lands in is_read_receipt_message, so a further declared
        // key needs its own branch before this.
        if (b) (key == "hasRespond" ? info.has_respond : info.is_read_receipt_message) = *b;
        return b.has_value();
      });
  if (!ok) return std::nullopt;
  return info;
}

std::string ReadReceiptInfo::to_json_string() const {
  // Starts as null and turns into an object at the first assignment. All three keys are written
  // each time, in this order, so from_option_string finds its required key again.
  nlohmann::ordered_json out;
  out["isReceiptRequestMessage"] = is_read_receipt_message;
  out["hasRespond"] = has_respond;
  out["userIdList"] = user_map_json(respond_user_map);
  return json::dump(out);
}

std::optional<ReadReceiptInfoV2> ReadReceiptInfoV2::from_option_string(
    std::optional<std::string_view> text) {
  ReadReceiptInfoV2 info;
  // All four keys are required, so a version 1 text is rejected for its missing counts; a version
  // 2 text in turn fails as version 1, which needs "isReceiptRequestMessage".
  bool ok = read_receipt_keys(text, {"hasRespond", "userIdList", "readCount", "totalCount"},
                              {"hasRespond", "userIdList", "readCount", "totalCount"},
                              [&info](std::string_view key, const json::Value& value) {
                                if (key == "hasRespond") {
                                  auto b = json::expect_bool(value, key);
                                  if (b) info.has_respond = *b;
                                  return b.has_value();
                                }
                                if (key == "userIdList") {
                                  auto map = read_user_map(value);
                                  if (map) info.respond_user_map = std::move(*map);
                                  return map.has_value();
                                }
                                // Only the two counts remain at this point. They are taken as
                                // given and not compared with each other or with the size of the
                                // user map.
                                auto n = json::expect_integer<std::uint32_t>(value, key);
                                if (n)
                                  (key == "readCount" ? info.read_count : info.total_count) = *n;
                                return n.has_value();
                              });
  // Drops the partly filled `info` as well, so callers see either a complete state or none.
  if (!ok) return std::nullopt;
  return info;
}

std::string ReadReceiptInfoV2::to_json_string() const {
  nlohmann::ordered_json out;
  out["hasRespond"] = has_respond;
  out["userIdList"] = user_map_json(respond_user_map);
  out["readCount"] = read_count;
  out["totalCount"] = total_count;
  return json::dump(out);
}

std::string_view to_string(MessageBlockType type) noexcept {
  // Values outside the enumerators fall through to "None", the name of the zero value; the source
  // type below does the same with "Default".
  switch (type) {
    case MessageBlockType::None: return "None";
    case MessageBlockType::BlockGlobal: return "BlockGlobal";
    case MessageBlockType::BlockCustom: return "BlockCustom";
    case MessageBlockType::BlockThirdParty: return "BlockThirdParty";
  }
  return "None";
}

std::string_view to_string(MessageBlockSourceType type) noexcept {
  switch (type) {
    case MessageBlockSourceType::Default: return "Default";
    case MessageBlockSourceType::Extension: return "Extension";
    case MessageBlockSourceType::Modification: return "Modification";
  }
  return "Default";
}

}  // namespace vlim
