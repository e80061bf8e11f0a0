/*
 * Builds the protobuf requests that change or query conversation state, quiet hours and user
 * settings, and reads the answers into plain values that say what to change. The functions send
 * and store nothing and share no state, so callers supply the sync times and versions and apply
 * the returned plan themselves. Pin and mute changes go out as pairs of a type number and a text;
 * received status records hold the same pairs, which are decoded by the number parser and checked
 * against the mute level set.
 */
#include "engine/src/vmsp/protobuf/conversation_bodies.h"

#include <algorithm>
#include <limits>

namespace vlim {
namespace {

// Appends one record with a single change item, so a request for three conversations holds three
// records in the caller's order, duplicates included.
void add_status(google::protobuf::RepeatedPtrField<pb::PbConversationStatus>& list,
                const ConversationRef& conversation, std::int32_t changed_type,
                std::string changed_value) {
  pb::PbConversationStatus& status = *list.Add();
  status.set_conversation_type(conversation.type.to_i32());
  status.set_target_id(conversation.target_id);
  status.set_channel_id(conversation.channel_id);
  pb::PbConversationStatusChangeItem& item = *status.add_change_item_list();
  item.set_changed_type(changed_type);
  item.set_changed_value(std::move(changed_value));
}

}  // namespace

// The set has a gap at 3, so a range check cannot replace the switch. The two readers treat a
// refusal differently: read_conversation_status drops the level, read_quiet_hours fails the whole
// answer.
bool is_mute_level(std::int64_t level) noexcept {
  switch (level) {
    case -1:
    case 0:
    case 1:
    case 2:
    case 4:
    case 5: return true;
    default: return false;
  }
}

pb::PbPullConversationStatusRequest make_pull_conversation_status_body(std::int64_t sync_time) {
  pb::PbPullConversationStatusRequest body;
  body.set_sync_time(sync_time);
  return body;
}

pb::PbPinConversationsRequest make_pin_conversations_body(
    std::int64_t sync_time, std::span<const ConversationRef> conversations, bool pin) {
  pb::PbPinConversationsRequest body;
  body.set_sync_time(sync_time);
  for (const auto& conversation : conversations) {
    add_status(*body.mutable_conversation_status_vec(), conversation, kChangedTypePinned,
               pin ? "1" : "0");
  }
  return body;
}

// The level travels as decimal text, -1 as "-1", which is the form parse_changed_value reads back.
pb::PbMuteConversationsRequest make_mute_conversations_body(
    std::int64_t sync_time, std::span<const ConversationRef> conversations, std::int32_t level) {
  pb::PbMuteConversationsRequest body;
  body.set_sync_time(sync_time);
  for (const auto& conversation : conversations) {
    add_status(*body.mutable_conversation_status_vec(), conversation, kChangedTypeMuteLevel,
               std::to_string(level));
  }
  return body;
}

pb::PbConversationBatchDeleteRequest make_batch_delete_conversations_body(
    std::span<const ConversationRef> conversations) {
  pb::PbConversationBatchDeleteRequest body;
  for (const auto& conversation : conversations) {
    pb::PbConversationIdentifier& id = *body.add_relation();
    id.set_conversationid(conversation.target_id);
    id.set_conversationtype(conversation.type.to_i32());
    id.set_buschannel(conversation.channel_id);
  }
  return body;
}

pb::PbPullRemoteConversationsRequest make_pull_remote_conversations_body(
    std::int32_t first_type, std::int32_t second_type, std::int64_t version, std::int32_t order) {
  pb::PbPullRemoteConversationsRequest body;
  body.set_conv_type(first_type != 0 ? first_type : second_type);
  body.set_count(1000);
  body.set_version(version);
  body.set_order(order);
  body.set_ignore_content(0);
  return body;
}

pb::PbPullRemoteConversationsRequest make_pull_remote_conversations_body(std::int64_t version) {
  // The first type is 1, so the second is never consulted. A version of 0 or below gives order 0,
  // a positive one order 1.
  return make_pull_remote_conversations_body(1, 0, version, version > 0 ? 1 : 0);
}

std::int32_t parse_changed_value(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as a text that was empty from the start.
  if (text.empty()) return 0;
  std::int64_t value = 0;
  // One above the int32 maximum, 2147483648, because that is the magnitude of the int32 minimum.
  // It lets "-2147483648" through the loop; the unsigned form is refused after the sign is
  // applied.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the value is at most 2147483648 before the next multiplication
    // and a text of any length cannot overflow the int64.
    if (value > kLimit) return 0;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(value);
}

// Fields absent from the record stay without a value, which keeps "not sent" apart from empty or
// 0. Items are applied in list order, so a later item of the same type replaces an earlier one;
// other item types are passed over.
ConversationStatusChange read_conversation_status(const pb::PbConversationStatus& status) {
  ConversationStatusChange out;
  out.conversation_type = ConversationType::from_i32(status.conversation_type());
  if (status.has_target_id()) out.target_id = status.target_id();
  if (status.has_channel_id()) out.channel_id = status.channel_id();
  if (status.has_update_time()) out.update_time = status.update_time();
  for (const auto& item : status.change_item_list()) {
    const std::int32_t value = parse_changed_value(item.changed_value());
    if (item.changed_type() == kChangedTypePinned) {
      // Only 1 pins. "0", "2" and unreadable text all give false rather than no value.
      out.pinned = value == 1;
      // An item without a time also clears the pin time an earlier item had set.
      out.pin_time = item.has_time() ? std::optional(item.time()) : std::nullopt;
    } else if (item.changed_type() == kChangedTypeMuteLevel) {
      // Unreadable text parses as 0, a known level, and so gives level 0, while "3" gives no
      // level.
      out.mute_level = is_mute_level(value) ? std::optional(value) : std::nullopt;
    }
  }
  return out;
}

pb::PbSetNoDisturbingRequest make_set_no_disturbing_body(std::string_view start_time,
                                                         std::uint32_t minutes,
                                                         std::int32_t level) {
  pb::PbSetNoDisturbingRequest body;
  body.set_start_time(std::string(start_time));
  body.set_duration(minutes);
  body.set_level(level);
  return body;
}

pb::PbUnsetNoDisturbingRequest make_unset_no_disturbing_body() {
  pb::PbUnsetNoDisturbingRequest body;
  body.set_place_holder(0);
  return body;
}

pb::PbGetNoDisturbingRequest make_get_no_disturbing_body() {
  pb::PbGetNoDisturbingRequest body;
  body.set_place_holder(0);
  return body;
}

Result<std::optional<QuietHours>> read_quiet_hours(const pb::PbGetNoDisturbingResponse& answer) {
  if (!answer.has_set()) return std::optional<QuietHours>();
  // Tested only after the presence check above, so an answer without quiet hours never fails
  // because of its level.
  if (!is_mute_level(answer.level()))
    return std::unexpected(EngineError::InvalidArgumentPushNotificationMuteLevel);
  return std::optional(QuietHours{answer.start_time(), answer.duration(), answer.level()});
}

// The settings pull reuses the message pull's request type; recv_time carries the settings version
// here.
pb::PbPullMessageRequest make_pull_user_settings_body(std::int64_t version) {
  pb::PbPullMessageRequest body;
  body.set_recv_time(version);
  body.set_is_polling(false);
  return body;
}

UserSettingsPlan plan_user_settings(const pb::PbUserSettingResponse& answer) {
  std::vector<const pb::PbUserSetting*> items;
  items.reserve(static_cast<std::size_t>(answer.items_size()));
  for (const auto& item : answer.items()) items.push_back(&item);
  // Sorts pointers into the answer, so no item is copied until it becomes a step. Applying steps
  // in this order leaves the highest version of a setting in place: versions 5, 3, 5 become 3,
  // then the two 5s as received.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto* a, const auto* b) { return a->version() < b->version(); });
  UserSettingsPlan plan;
  // Taken from the answer itself, not from its items, so it is set even when no step results.
  plan.version = answer.version();
  for (const auto* item : items) {
    // Read before the status is looked at and without skipping the item, which can still become a
    // step. With several such items the highest version wins.
    if (item->key() == "OffMsgDur") plan.offline_message_duration = item->value();
    // The wire notes spell the key "Tag", the answer handling "tag": neither
    // wants tag items stored.
    if (item->key() == "Tag" || item->key() == "tag") continue;
    UserSettingOp op;
    // The three storing states share one operation, and the step keeps the original status to tell
    // them apart. Status 3 deletes; -1 or 4, for example, drops the item.
    if (item->status() >= 0 && item->status() <= 2) {
      op = UserSettingOp::Store;
    } else if (item->status() == 3) {
      op = UserSettingOp::Delete;
    } else {
      continue;
    }
    plan.steps.push_back({op, item->target_id(), item->conv_type(), item->key(), item->value(),
                          item->version(), item->status()});
  }
  return plan;
}

}  // namespace vlim
