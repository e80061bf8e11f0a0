// Engine values into C records for the host, and their release.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/dev_log.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/vmsp/message/utils.h"

namespace vlim::ffi {

namespace {

// Hands out zeroed memory for count records, so whatever the filling skips reads as null, 0 or a
// count of 0, which is what the release functions rely on. It is plain C memory and is given back
// with std::free. The list helpers return before asking for zero records.
template <class T>
T* c_alloc(std::size_t count = 1) {
  void* memory = std::calloc(count, sizeof(T));
  // The filling functions have no way to report a failure, so lack of memory ends the process and
  // callers use the pointer unchecked.
  if (memory == nullptr) std::abort();
  return static_cast<T*>(memory);
}

// Copies the text into an allocation of its own; free_text gives it back with std::free, so
// to_cstring has to allocate to match.
char* text(const std::string& value) {
  return to_cstring(value);
}
// An optional engine text: null when absent.
char* text_or_null(const std::optional<std::string>& value) {
  return value ? to_cstring(*value) : nullptr;
}
// An optional text of a set part: "" when absent.
char* text_or_empty(const std::optional<std::string>& value) {
  return to_cstring(value ? std::string_view(*value) : std::string_view());
}

// Takes the pointer by reference to reset it, so a second release of the same record finds null,
// and std::free does nothing with null.
void free_text(char*& value) {
  std::free(value);
  value = nullptr;
}

// Turns a map from user to read time into an array in the map's iteration order. The count is
// written before the empty check, so a null list comes with 0; the same count later drives the
// release.
template <class Map>
VlimReadReceiptUserInfo* c_users(const Map& users, std::int32_t& count) {
  count = static_cast<std::int32_t>(users.size());
  if (users.empty()) return nullptr;
  auto* list = c_alloc<VlimReadReceiptUserInfo>(users.size());
  std::size_t i = 0;
  for (const auto& [user, time] : users) {
    list[i].user_id = text(user);
    list[i].read_time = static_cast<std::int64_t>(time);
    ++i;
  }
  return list;
}

// Releases an array of records whose one text is `user_id`.
template <class Record>
void free_user_records(Record*& list, std::int32_t count) {
  // The null test sits in the loop condition, so a null list is skipped whatever the count says.
  // Each user_id goes before the array that holds its pointer. Read receipts, chatroom members and
  // member actions share this.
  for (std::int32_t i = 0; list != nullptr && i < count; ++i) free_text(list[i].user_id);
  std::free(list);
  list = nullptr;
}

void free_users(VlimReadReceiptUserInfo*& list, std::int32_t count) {
  free_user_records(list, count);
}

// A record array of exactly the values' count, each filled by
// `fill(value, record)`; null for none.
template <class Record, class Engine, class Fill>
Record* c_records(const std::vector<Engine>& values, std::int32_t& count, Fill fill) {
  count = static_cast<std::int32_t>(values.size());
  if (values.empty()) return nullptr;
  // Each record is still zeroed when fill gets it, so fill has to write only the fields it
  // carries.
  auto* list = c_alloc<Record>(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) fill(values[i], list[i]);
  return list;
}

// Copies the menu tree level by level: each item owns the array of its children and their count.
// One item with two leaf children gives count 1, child_count 2, and for each leaf a null children
// pointer with 0. The recursion ends at empty lists.
VlimPublicServiceMenuItem* c_menu(std::vector<PublicServiceMenuItem>& items, std::int32_t& count) {
  count = static_cast<std::int32_t>(items.size());
  if (items.empty()) return nullptr;
  auto* list = c_alloc<VlimPublicServiceMenuItem>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    list[i].id = text(items[i].id);
    list[i].name = text(items[i].name);
    list[i].url = text(items[i].url);
    list[i].type = items[i].type.value();
    // As deep as the strict reader let the menu be.
    list[i].children = c_menu(items[i].children, list[i].child_count);
  }
  return list;
}

// Walks the tree that c_menu built, from the leaves up. An item's children are released through
// the pointer and count stored in it, so the array holding the items goes last. A null list ends
// the recursion.
void free_menu(VlimPublicServiceMenuItem*& list, std::int32_t count) {
  for (std::int32_t i = 0; list != nullptr && i < count; ++i) {
    free_text(list[i].id);
    free_text(list[i].name);
    free_text(list[i].url);
    free_menu(list[i].children, list[i].child_count);
  }
  std::free(list);
  list = nullptr;
}

// The array has no closing null entry, so the count is the only bound for the host and for
// free_texts.
char** c_texts(const std::vector<std::string>& values, std::int32_t& count) {
  count = static_cast<std::int32_t>(values.size());
  if (values.empty()) return nullptr;
  auto** list = c_alloc<char*>(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) list[i] = text(values[i]);
  return list;
}

void free_texts(char**& list, std::int32_t count) {
  for (std::int32_t i = 0; list != nullptr && i < count; ++i) std::free(list[i]);
  std::free(list);
  list = nullptr;
}

// The three key/value records share one shape.
template <class Entry, class Record>
void key_value_to_c(const Entry& entry, Record& out) {
  out.key = text(entry.key);
  out.value = text(entry.value);
}

template <class Record>
void release_key_value(Record& record) {
  free_text(record.key);
  free_text(record.value);
}

// Serves both the banned and the blocked records, whose fields have the same names. The info is
// only read: its texts are copied, so the rvalue is left intact.
template <class Info, class Record>
void member_event_to_c(Info&& info, Record& out) {
  out.chatroom_id = text(info.room_id);
  out.event_type = static_cast<std::int32_t>(info.event_type);
  out.duration_time = info.duration_time;
  out.operate_time = info.operate_time;
  out.user_ids = c_texts(info.user_id_vec, out.user_count);
  out.extra = text(info.extra);
}

template <class Record>
void release_member_event(Record& record) {
  free_text(record.chatroom_id);
  free_texts(record.user_ids, record.user_count);
  free_text(record.extra);
}

}  // namespace

// Works in two steps: four kinds have a number of their own, and only a disconnected status goes
// on to its reason. Neither switch has a default, so a compiler that warns about unhandled
// enumerators points to a missing case when one is added.
std::int32_t to_c(const ConnectionStatus& status) {
  switch (status.kind()) {
    case ConnectionStatus::Kind::Idle: return VlimConnectionStatus_Idle;
    case ConnectionStatus::Kind::Connecting: return VlimConnectionStatus_Connecting;
    case ConnectionStatus::Kind::Connected: return VlimConnectionStatus_Connected;
    case ConnectionStatus::Kind::Disconnecting: return VlimConnectionStatus_Disconnecting;
    case ConnectionStatus::Kind::Disconnected: break;
  }
  switch (status.reason()) {
    case DisconnectError::IllegalProtocolVersion:
      return VlimConnectionStatus_IllegalProtocolVersion;
    case DisconnectError::IdReject: return VlimConnectionStatus_IdReject;
    case DisconnectError::PlatformUnavailable: return VlimConnectionStatus_PlatformUnavailable;
    case DisconnectError::TokenIncorrect: return VlimConnectionStatus_TokenIncorrect;
    case DisconnectError::NotAuthorized: return VlimConnectionStatus_NotAuthorized;
    case DisconnectError::PackageNameInvalid: return VlimConnectionStatus_PackageNameInvalid;
    case DisconnectError::AppBlockOrDelete: return VlimConnectionStatus_AppBlockOrDelete;
    case DisconnectError::DeviceError: return VlimConnectionStatus_DeviceError;
    case DisconnectError::HostnameError: return VlimConnectionStatus_HostnameError;
    case DisconnectError::OtherDeviceLogin: return VlimConnectionStatus_OtherDeviceLogin;
    case DisconnectError::ConcurrentLimitError: return VlimConnectionStatus_ConcurrentLimitError;
    case DisconnectError::ClusterError: return VlimConnectionStatus_ClusterError;
    case DisconnectError::AppAuthFailed: return VlimConnectionStatus_AppAuthFailed;
    case DisconnectError::OneTimePasswordUsed: return VlimConnectionStatus_OneTimePasswordUsed;
    case DisconnectError::PlatformError: return VlimConnectionStatus_PlatformError;
    case DisconnectError::UserKicked: return VlimConnectionStatus_UserKicked;
    case DisconnectError::UserBlocked: return VlimConnectionStatus_UserBlocked;
    case DisconnectError::UserLogout: return VlimConnectionStatus_UserLogout;
    case DisconnectError::TokenExpired: return VlimConnectionStatus_TokenExpired;
    case DisconnectError::UserDeleteAccount: return VlimConnectionStatus_UserDeleteAccount;
    case DisconnectError::DatabaseOpenFailed: return VlimConnectionStatus_DatabaseOpenFailed;
    case DisconnectError::ConnectionTimeout: return VlimConnectionStatus_ConnectionTimeout;
    case DisconnectError::NotSupportedYet: break;
  }
  common::dev_log::warn(kFfiCBridgeTarget, "Unprocessed disconnect error: {}",
                        status.reason().name());
  return VlimConnectionStatus_Idle;
}

// Expects out to be zeroed: the two receipt records and the push config are written only when the
// message has them, and otherwise their pointers have to be null already. The message is copied
// from, not consumed.
void to_c(MessageBox&& message, VlimMessageBox& out) {
  out.conv_type = message.conv_type.to_i32();
  out.target_id = text(message.target_id);
  out.channel_id = text(message.channel_id);
  out.message_id = message.message_id;
  out.direction = message.direction == MessageDirection::Send ? 1 : 2;
  out.sender_id = text(message.sender_id);
  // Allocated for every message, so the host can read the flags without a null check.
  out.received_status = c_alloc<VlimReceivedStatus>();
  out.received_status->is_read = message.received_status.is_read ? 1 : 0;
  out.received_status->is_listened = message.received_status.is_listened ? 1 : 0;
  out.received_status->is_download = message.received_status.is_download ? 1 : 0;
  out.received_status->is_retrieved = message.received_status.is_retrieved ? 1 : 0;
  out.received_status->is_multiple_received = message.received_status.is_multiple_received ? 1 : 0;
  out.sent_status = static_cast<std::int32_t>(message.sent_status);
  out.received_time = message.received_time;
  out.sent_time = message.sent_time;
  out.object_name = text(message.effective_object_name());
  // Encodes the content afresh; if that fails, content_raw() is used instead, or an empty text
  // when there is none. A content that cannot be encoded therefore does not stop the conversion.
  if (auto encoded = message.content.content().encode()) {
    out.content = text(*encoded);
  } else {
    out.content = text(message.content.content_raw().value_or(std::string()));
  }
  // Search words are not handed back to the host, although to_engine reads them from it.
  out.searchable_words = nullptr;
  out.message_uid = text(message.message_uid);
  out.extra = text(message.extra);
  // An absent receipt leaves a null pointer, which differs from a receipt nobody has answered:
  // that one gives a record with a null user_list and user_count 0.
  if (const auto& receipt = message.read_receipt_info) {
    out.read_receipt_info = c_alloc<VlimReadReceiptInfo>();
    out.read_receipt_info->is_receipt_request_message = receipt->is_read_receipt_message ? 1 : 0;
    out.read_receipt_info->has_respond = receipt->has_respond ? 1 : 0;
    out.read_receipt_info->user_list =
        c_users(receipt->respond_user_map, out.read_receipt_info->user_count);
  }
  if (const auto& receipt = message.read_receipt_info_v2) {
    out.read_receipt_info_v2 = c_alloc<VlimReadReceiptInfoV2>();
    out.read_receipt_info_v2->has_respond = receipt->has_respond ? 1 : 0;
    out.read_receipt_info_v2->user_list =
        c_users(receipt->respond_user_map, out.read_receipt_info_v2->user_count);
    out.read_receipt_info_v2->read_count = static_cast<std::int32_t>(receipt->read_count);
    out.read_receipt_info_v2->total_count = static_cast<std::int32_t>(receipt->total_count);
  }
  out.is_notification_disabled = message.is_notification_disabled ? 1 : 0;
  if (message.push_config) out.push_config = new_c_push_config(*message.push_config);
  out.is_offline = message.is_offline ? 1 : 0;
  out.expansion_supported = message.is_ext_supported ? 1 : 0;
  // Written for every message, with or without expansion entries, so unlike push_config it does
  // not depend on a condition.
  out.ext_content = text(map_to_json(message.ext_content));
}

// Gives back what to_c allocated, inner allocations before the records that point to them. The
// conditional parts may be null, and each pointer is reset, so a second call on the same record
// frees nothing twice. The record itself is not freed.
void release_c(VlimMessageBox& record) {
  free_text(record.target_id);
  free_text(record.channel_id);
  free_text(record.sender_id);
  std::free(record.received_status);
  record.received_status = nullptr;
  free_text(record.object_name);
  free_text(record.content);
  free_text(record.searchable_words);
  free_text(record.message_uid);
  free_text(record.extra);
  if (record.read_receipt_info != nullptr) {
    // The user list goes first: its pointer and count are lost once the receipt record is freed.
    free_users(record.read_receipt_info->user_list, record.read_receipt_info->user_count);
    std::free(record.read_receipt_info);
    record.read_receipt_info = nullptr;
  }
  if (record.read_receipt_info_v2 != nullptr) {
    free_users(record.read_receipt_info_v2->user_list, record.read_receipt_info_v2->user_count);
    std::free(record.read_receipt_info_v2);
    record.read_receipt_info_v2 = nullptr;
  }
  // The function gets a copy of the pointer, so the field has to be reset here.
  free_c_push_config(record.push_config);
  record.push_config = nullptr;
  free_text(record.ext_content);
}

// Allocates the three platform records in any case, so the host can follow each pointer. An unset
// part stays as c_alloc zeroed it; a set part has a text in each field. An unset iOS part thus
// shows a null thread_id, while a set one without a thread id shows an empty text.
VlimPushConfig* new_c_push_config(const PushConfig& config) {
  auto* out = c_alloc<VlimPushConfig>();
  out->disable_push_title = config.disable_push_title ? 1 : 0;
  out->force_show_detail_content = config.force_show_detail_content ? 1 : 0;
  // The general texts have no unset form for the host: an absent title becomes an empty one.
  out->push_title = text_or_empty(config.push_title.value());
  out->push_content = text_or_empty(config.push_content.value());
  out->push_data = text_or_empty(config.push_data.value());
  out->ios_config = c_alloc<VlimIosConfig>();
  if (const IosConfig* ios = config.ios_config.get()) {
    out->ios_config->thread_id = text_or_empty(ios->thread_id);
    out->ios_config->category = text_or_empty(ios->category);
    out->ios_config->apns_collapse_id = text_or_empty(ios->apns_collapse_id);
    out->ios_config->rich_media_uri = text_or_empty(ios->rich_media_uri);
    out->ios_config->interruption_level = text_or_empty(ios->interruption_level);
  }
  out->android_config = c_alloc<VlimAndroidConfig>();
  if (const AndroidConfig* android = config.android_config.get()) {
    VlimAndroidConfig& a = *out->android_config;
    // Reads one field of a vendor group through a member pointer. A missing group and a missing
    // field both come out as an empty text, so the record does not show which it was. When such a
    // record is read back, to_engine sees non-null pointers and creates each vendor group.
    const auto field = [](const auto& group, auto member) {
      return text_or_empty(group ? (*group).*member : std::optional<std::string>());
    };
    a.notification_id = text(android->notification_id);
    a.mi_channel_id = field(android->mi_config, &MIConfig::mi_channel_id);
    a.hw_channel_id = field(android->hw_config, &HWConfig::hw_channel_id);
    a.hw_importance = field(android->hw_config, &HWConfig::hw_importance);
    a.hw_image_url = field(android->hw_config, &HWConfig::hw_image_url);
    a.hw_category = field(android->hw_config, &HWConfig::hw_category);
    a.honor_importance = field(android->honor_config, &HonorConfig::honor_importance);
    a.honor_image_url = field(android->honor_config, &HonorConfig::honor_image_url);
    a.oppo_channel_id = field(android->oppo_config, &OPPOConfig::oppo_channel_id);
    a.vivo_category = field(android->vivo_config, &VIVOConfig::vivo_category);
    a.vivo_type = field(android->vivo_config, &VIVOConfig::vivo_type);
    a.fcm_channel_id = field(android->fcm_config, &FCMConfig::fcm_channel_id);
    a.fcm_collapse_key = field(android->fcm_config, &FCMConfig::fcm_collapse_key);
    a.fcm_image_url = field(android->fcm_config, &FCMConfig::fcm_image_url);
  }
  out->harmony_config = c_alloc<VlimHarmonyConfig>();
  if (const HarmonyConfig* harmony = config.harmony_config.get()) {
    out->harmony_config->image_url = text_or_empty(harmony->image_url);
    out->harmony_config->category = text_or_empty(harmony->category);
  }
  return out;
}

// Accepts null, as release_c passes on the pointer of a message without a push config. Each
// platform record is freed after its texts and may itself be null. The caller's pointer keeps its
// old value and must not be used again.
void free_c_push_config(VlimPushConfig* config) {
  if (config == nullptr) return;
  free_text(config->push_title);
  free_text(config->push_content);
  free_text(config->push_data);
  if (VlimIosConfig* ios = config->ios_config) {
    free_text(ios->thread_id);
    free_text(ios->category);
    free_text(ios->apns_collapse_id);
    free_text(ios->rich_media_uri);
    free_text(ios->interruption_level);
    std::free(ios);
  }
  if (VlimAndroidConfig* a = config->android_config) {
    // The list holds the addresses of the pointers so that free_text can reset them. It has to
    // name every Android text that new_c_push_config fills; a field added there and not here would
    // leak.
    for (char** field : {&a->notification_id, &a->mi_channel_id, &a->hw_channel_id,
                         &a->hw_importance, &a->hw_image_url, &a->hw_category, &a->honor_importance,
                         &a->honor_image_url, &a->oppo_channel_id, &a->vivo_category, &a->vivo_type,
                         &a->fcm_channel_id, &a->fcm_collapse_key, &a->fcm_image_url}) {
      free_text(*field);
    }
    std::free(a);
  }
  if (VlimHarmonyConfig* harmony = config->harmony_config) {
    free_text(harmony->image_url);
    free_text(harmony->category);
    std::free(harmony);
  }
  std::free(config);
}

// Flattens the conversation: the latest message appears as sender, object name, content and times
// beside the conversation's own fields. The six texts are written without a condition, and
// release_c frees these six.
void to_c(Conversation&& conversation, VlimConversation& out) {
  out.conv_type = conversation.conv_type.to_i32();
  out.target_id = text(conversation.target_id);
  out.channel_id = text(conversation.channel_id);
  out.unread_count = conversation.unread_count;
  out.is_top = conversation.is_top ? 1 : 0;
  out.received_time = conversation.latest_received_time;
  out.sent_time = conversation.latest_sent_time;
  out.last_time = conversation.last_time;
  out.object_name = text(conversation.latest_object_name);
  out.sender_id = text(conversation.latest_sender_id);
  out.latest_message_id = conversation.latest_msg_id;
  out.content = text(conversation.latest_content);
  out.draft = text(conversation.draft);
  out.mute_level = conversation.mute_level.to_i32();
  out.mention_count = conversation.mention_count;
  // query_extra is what the host sees as the number of matched messages.
  out.matched_message_count = static_cast<std::int32_t>(conversation.query_extra);
}

void release_c(VlimConversation& record) {
  free_text(record.target_id);
  free_text(record.channel_id);
  free_text(record.object_name);
  free_text(record.sender_id);
  free_text(record.content);
  free_text(record.draft);
}

// The three optional values go out as pointers, so the host can tell an absent value from zero:
// is_pinned false gives a pointer to 0, an absent one leaves null. This needs a zeroed record.
void to_c(ConversationStatusChangeItem&& item, VlimConversationStatusChangeItem& out) {
  out.conv_type = item.conv_type.to_i32();
  out.target_id = text_or_null(item.target_id);
  out.channel_id = text_or_null(item.channel_id);
  // Has no pointer form, so an absent time and a time of 0 look the same.
  out.update_time = item.update_time.value_or(0);
  if (item.pin_time) {
    out.change_time = c_alloc<std::int64_t>();
    *out.change_time = *item.pin_time;
  }
  if (item.is_pinned) {
    out.is_top = c_alloc<std::uint8_t>();
    *out.is_top = *item.is_pinned ? 1 : 0;
  }
  if (item.mute_level) {
    out.mute_level = c_alloc<std::int32_t>();
    *out.mute_level = item.mute_level->to_i32();
  }
}

void release_c(VlimConversationStatusChangeItem& record) {
  free_text(record.target_id);
  free_text(record.channel_id);
  std::free(record.change_time);
  std::free(record.is_top);
  std::free(record.mute_level);
  record.change_time = nullptr;
  record.is_top = nullptr;
  record.mute_level = nullptr;
}

void to_c(TypingStatus&& status, VlimTypingStatus& out) {
  out.user_id = text(status.user_id);
  out.content_type = text(status.typing_content_type);
  out.time = status.sent_time;
}

void release_c(VlimTypingStatus& record) {
  free_text(record.user_id);
  free_text(record.content_type);
}

void to_c(const RecallNotificationMessage& notice, VlimRecallNotificationMessage& out) {
  // The base information is encoded here; when that yields nothing, the host gets an empty text
  // instead of null.
  out.base_info = text(notice.get_base_info_encoded().value_or(std::string()));
  out.operator_id = text(notice.operator_id);
  out.recall_time = notice.recall_time;
  out.original_object_name = text(notice.original_object_name);
  out.original_message_content = text(notice.original_content);
  out.recall_content = text(notice.recall_content);
  out.recall_action_time = notice.action_time;
  out.admin = notice.is_admin ? 1 : 0;
  out.is_delete = notice.is_deleted ? 1 : 0;
}

void release_c(VlimRecallNotificationMessage& record) {
  free_text(record.base_info);
  free_text(record.operator_id);
  free_text(record.original_object_name);
  free_text(record.original_message_content);
  free_text(record.recall_content);
}

void to_c(MessageBlockInfo&& info, VlimMessageBlockInfo& out) {
  out.conv_type = info.conv_type.to_i32();
  out.target_id = text(info.target_id);
  out.channel_id = text(info.channel_id);
  out.block_message_uid = text(info.block_msg_uid);
  out.extra = text(info.extra);
  // Both enums go out as their underlying numbers, so their enumerator values belong to the C
  // interface and cannot be renumbered freely.
  out.block_type = static_cast<std::int32_t>(info.msg_block_type);
  out.source_type = static_cast<std::int32_t>(info.source_type);
  out.source_content = text(info.source_content);
}

void release_c(VlimMessageBlockInfo& record) {
  free_text(record.target_id);
  free_text(record.channel_id);
  free_text(record.block_message_uid);
  free_text(record.extra);
  free_text(record.source_content);
}

void to_c(ChatroomInfo&& info, VlimChatroomInfo& out) {
  out.chatroom_id = text(info.room_id);
  out.total_member_count = info.total_member_count;
  out.order = info.ascending ? 1 : 0;
  // Members become one array with its count; each entry has a single text, user_id, which is why
  // free_user_records can release them.
  out.members = c_records<VlimChatroomUserInfo>(
      info.members, out.member_count, [](const auto& member, VlimChatroomUserInfo& record) {
        record.user_id = text(member.user_id);
        record.join_time = member.join_time;
      });
}

void release_c(VlimChatroomInfo& record) {
  free_text(record.chatroom_id);
  free_user_records(record.members, record.member_count);
}

void to_c(ChatroomMemberBannedInfo&& info, VlimChatroomMemberBannedInfo& out) {
  member_event_to_c(std::move(info), out);
}
void release_c(VlimChatroomMemberBannedInfo& record) {
  release_member_event(record);
}
void to_c(ChatroomMemberBlockedInfo&& info, VlimChatroomMemberBlockedInfo& out) {
  member_event_to_c(std::move(info), out);
}
void release_c(VlimChatroomMemberBlockedInfo& record) {
  release_member_event(record);
}

void to_c(logging::LogInfo&& info, VlimLogInfo& out) {
  out.session_id = text(info.session_id);
  out.log_type = info.log_type;
  out.source = static_cast<std::int32_t>(info.source);
  out.level = info.level;
  out.tag = text(info.tag);
  out.content = text(info.content);
  out.trace_id = info.trace_id;
  out.create_time = info.create_time;
  out.location = text(info.location);
}

void release_c(VlimLogInfo& record) {
  free_text(record.session_id);
  free_text(record.tag);
  free_text(record.content);
  free_text(record.location);
}

void to_c(PublicServiceInfo&& info, VlimPublicServiceInfo& out) {
  out.target_id = text(info.id);
  out.conv_type = info.conv_type.to_i32();
  out.name = text(info.name);
  out.portrait_url = text(info.portrait);
  out.introduction = text(info.introduction);
  out.is_global = info.is_global ? 1 : 0;
  // Builds the whole menu tree and writes the top-level count; free_menu needs both fields
  // unchanged to find every allocation.
  out.menu = c_menu(info.menu, out.menu_count);
  out.follow = info.follow ? 1 : 0;
}

void release_c(VlimPublicServiceInfo& record) {
  free_text(record.target_id);
  free_text(record.name);
  free_text(record.portrait_url);
  free_text(record.introduction);
  free_menu(record.menu, record.menu_count);
}

void to_c(RtcConfig&& config, VlimRtcConfig& out) {
  out.log_server = text(config.log_server);
  out.data_center = text(config.data_center);
  out.jwt_token = text(config.jwt_token);
  out.open_gzip = config.open_gzip ? 1 : 0;
  out.voip_call_info = text(config.voip_call_info);
}

void release_c(VlimRtcConfig& record) {
  free_text(record.log_server);
  free_text(record.data_center);
  free_text(record.jwt_token);
  free_text(record.voip_call_info);
}

void to_c(ChatroomKvInfo&& entry, VlimChatroomKvInfo& out) {
  key_value_to_c(entry, out);
}

void release_c(VlimChatroomKvInfo& record) {
  release_key_value(record);
}

void to_c(ChatroomKeyErrorInfo&& entry, VlimChatroomKeyErrorInfo& out) {
  out.key = text(entry.key);
  // The engine's error goes through to_c_error, the same mapping that failed message conversions
  // use, so the host sees one set of codes.
  out.code = to_c_error(entry.code);
}

void release_c(VlimChatroomKeyErrorInfo& record) {
  free_text(record.key);
}

void to_c(MessageExpansionKvInfo&& entry, VlimMessageExpansionKvInfo& out) {
  key_value_to_c(entry, out);
}

void release_c(VlimMessageExpansionKvInfo& record) {
  release_key_value(record);
}

void to_c(RtcKvInfo&& entry, VlimRtcKvInfo& out) {
  key_value_to_c(entry, out);
}

void release_c(VlimRtcKvInfo& record) {
  release_key_value(record);
}

VlimChatroomJoinedInfo to_c(const ChatroomJoinedInfo& info) noexcept {
  // Value initialisation zeroes the fields first, and since no text or array is added, the result
  // can be copied and dropped without a release.
  VlimChatroomJoinedInfo out{};
  out.create_time = info.create_time;
  out.member_count = info.member_count;
  out.ban_state_bit0 = info.ban_flag_0 ? 1 : 0;
  out.ban_state_bit1 = info.ban_flag_1 ? 1 : 0;
  out.ban_state_bit2 = info.ban_flag_2 ? 1 : 0;
  out.whitelist_bit0 = info.whitelist_flag ? 1 : 0;
  return out;
}

void to_c(ChatroomMemberChangeInfo&& info, VlimChatroomMemberChangeInfo& out) {
  out.chatroom_id = text(info.room_id);
  out.member_count = static_cast<std::int32_t>(info.member_count);
  // Same pattern as the chatroom members: the count is written through the reference, and
  // action_type is passed on as the engine's number.
  out.actions = c_records<VlimChatroomMemberActionInfo>(
      info.member_action_vec, out.action_count,
      [](const ChatroomMemberActionInfo& action, VlimChatroomMemberActionInfo& record) {
        record.user_id = text(action.member_id);
        record.status = action.action_type;
      });
}

void release_c(VlimChatroomMemberChangeInfo& record) {
  free_text(record.chatroom_id);
  free_user_records(record.actions, record.action_count);
}

void to_c(ChatroomMultiClientSyncInfo&& info, VlimChatroomMultiClientSyncInfo& out) {
  out.chatroom_id = text(info.room_id);
  out.event_type = static_cast<std::int32_t>(info.event_type);
  // Only a leave by the user's own hand keeps 1; every other kind is a kick.
  out.quit_type = info.quit_type == ChatroomMultiClientSyncQuitType::Manual ? 1 : 2;
  out.operate_time = info.operate_time;
  out.extra = text(info.extra);
}

void release_c(VlimChatroomMultiClientSyncInfo& record) {
  free_text(record.chatroom_id);
  free_text(record.extra);
}

// Gives other code the map conversion that message records use internally. The caller owns the
// array and must keep the count, as free_c_users has no other way to know the length.
VlimReadReceiptUserInfo* new_c_users(const std::map<std::string, std::uint64_t>& users,
                                     std::int32_t& count) {
  return c_users(users, count);
}

// Frees the texts and the array, but resets only its own copy of the pointer. The caller's pointer
// dangles afterwards, and a second call with it would be a double free.
void free_c_users(VlimReadReceiptUserInfo* users, std::int32_t count) {
  free_users(users, count);
}

char** new_c_texts(const std::vector<std::string>& values, std::int32_t& count) {
  return c_texts(values, count);
}

// Takes the count that new_c_texts wrote: a smaller one leaks the remaining texts, a larger one
// reads past the array. As with free_c_users, the caller's pointer is not reset.
void free_c_texts(char** values, std::int32_t count) {
  free_texts(values, count);
}

}  // namespace vlim::ffi
