/*
 * The parts of the message value that need neither database nor wire record: building it, editing
 * its expansion map, turning that map into JSON text and back, and printing it.
 * get_ext_content_json wraps each value with a timestamp, while ext_content_from_json reads the
 * value alone, so timestamps do not survive a round trip. Writing refuses the whole map on one bad
 * pair; reading skips the members it cannot use.
 */
#include "engine/src/vmsp/message/message_box.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "common/utf8.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "engine/src/vmsp/message/message_debug.h"

namespace vlim {

// The system clock can be set back, so a later call may give a smaller number.
std::int64_t system_wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

// The initializer of `content` calls this, so a default message already has a content object that
// can be dereferenced.
MessageContent MessageBox::default_content() {
  return UndefMessage::new_content(MessageType{"default", MessageFlag::None, false, false, false},
                                   std::string());
}

MessageBox MessageBox::new_(ConversationType conv_type, std::string target_id,
                            std::string channel_id, MessageContent content) {
  MessageBox message;
  message.conv_type = conv_type;
  message.target_id = std::move(target_id);
  message.channel_id = std::move(channel_id);
  message.content = std::move(content);
  return message;
}

// Keys that `map` does not name keep their values; this merges and does not replace.
void MessageBox::add_ext_content_map(const TextMap& map) {
  for (const auto& [key, value] : map) ext_content.insert_or_assign(key, value);
}

void MessageBox::remove_ext_content(const std::vector<std::string>& keys) {
  for (const auto& key : keys) ext_content.erase(key);
}

Result<std::string> MessageBox::get_ext_content_json(const WallClockMs& clock) const {
  // The result is the empty text and not "{}"; ext_content_from_json reads both as an empty map.
  if (ext_content.empty()) return std::string();
  const bool unsent = sent_status == SentStatus::SENDING || sent_status == SentStatus::FAILED;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : ext_content) {
    // One bad pair fails the call, so a caller cannot receive an expansion with entries silently
    // left out.
    if (!common::utf8::is_valid(key) || !common::utf8::is_valid(value)) {
      return std::unexpected(EngineError::JsonParserFailed);
    }
    // A clock of 1596211205000 gives a "ts" of 5000, and a clock set before the expansion epoch
    // gives a negative one. For an unsent message the clock is not called at all.
    const std::int64_t ts = unsent ? 0 : clock() - kExpansionEpochMs;
    out[key] = nlohmann::json{{"ts", ts}, {"v", value}};
  }
  return common::json::dump(out);
}

// The old content object is destroyed, so pointers obtained from content_as before the call dangle
// afterwards. Passing no raw text keeps the recalled JSON from staying beside the notice. A
// non-empty object_name still wins in effective_object_name.
void MessageBox::change_recall_message(RecallNotificationMessage notice) {
  content = MessageContent(RecallNotificationMessage::get_msg_type(), std::nullopt,
                           std::make_unique<RecallNotificationMessage>(std::move(notice)));
}

TextMap ext_content_from_json(std::string_view text) {
  TextMap map;
  if (text.empty()) return map;
  const auto value = common::json::parse(text);
  if (!value) return map;
  const common::json::Object* object = value->as_object();
  if (!object) return map;
  // A repeated key takes its last member, as JSON readers do: a later member
  // without a usable "v" removes what an earlier one gave.
  for (const auto& member : object->members) {
    const common::json::Object* entry = member.value.as_object();
    const common::json::Value* v = entry ? entry->find("v") : nullptr;
    // Covers a member that is not an object, one without "v" and one whose "v" is null. With "a"
    // given first as {"v":"x"} and then as {"v":null}, the map ends without "a".
    if (!v || v->is_null()) {
      map.erase(member.key);
      continue;
    }
    if (const std::string* s = v->as_string()) {
      map.insert_or_assign(member.key, *s);
    } else {
      // {"v":5} becomes the text "5", so writing the map again gives the string "5" and no longer
      // a number.
      map.insert_or_assign(member.key, common::json::to_text(*v));
    }
  }
  return map;
}

std::string MessageBox::debug() const {
  const auto receipt = [](const auto& info) {
    return info ? debug_some(info->to_json_string()) : std::string("None");
  };
  std::string ext = "{";
  for (const auto& [key, value] : ext_content) {
    // A size above 1 means that something follows the opening brace, so the first pair gets no
    // separator.
    if (ext.size() > 1) ext += ", ";
    ext += debug_text(key) + ": " + debug_text(value);
  }
  ext += "}";
  // The fields follow their order in the struct. One added there is not printed until it is added
  // here too.
  return DebugRecord("MessageBox")
      .field("conv_type", conv_type.to_string())
      .field("target_id", debug_text(target_id))
      .field("channel_id", debug_text(channel_id))
      .field("message_id", std::to_string(message_id))
      .field("direction", to_string(direction))
      .field("sender_id", debug_text(sender_id))
      .field("received_status", received_status.debug())
      .field("sent_status", to_string(sent_status))
      .field("received_time", std::to_string(received_time))
      .field("sent_time", std::to_string(sent_time))
      .field("read_time", std::to_string(read_time))
      .field("object_name", debug_text(object_name))
      .field("content", content.debug())
      .field("message_uid", debug_text(message_uid))
      .field("message_cuid", std::to_string(message_cuid))
      .field("extra", debug_text(extra))
      .field("read_receipt_info", receipt(read_receipt_info))
      .field("read_receipt_info_v2", receipt(read_receipt_info_v2))
      .field("is_notification_disabled", is_notification_disabled)
      .field("push_config", push_config ? debug_some(push_config->debug()) : std::string("None"))
      .field("is_offline", is_offline)
      .field("is_ext_supported", is_ext_supported)
      .field("ext_content", ext)
      .field("is_mark_unread_count", is_mark_unread_count)
      .field("sender_platform", debug_text(sender_platform))
      .field("mention_count", std::to_string(mention_count))
      .field("mention_type",
             mention_type ? debug_some(to_string(*mention_type)) : std::string("None"))
      .finish();
}

}  // namespace vlim
