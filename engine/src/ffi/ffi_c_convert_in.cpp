// Host records into engine values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "engine/src/vmsp/message/utils.h"

namespace vlim::ffi {

namespace {

// An argument error of a conversion: the record, then the failure.
std::unexpected<std::int32_t> refuse(std::int32_t code) {
  // The log record is written first, so a caller only has to return the result. The failure names
  // no value type and therefore fits each CResult in this file.
  write_argument_error(code);
  return std::unexpected(code);
}

// Keeps null apart from a given text: a null field stays absent, where to_string_or_empty would
// turn it into an empty text.
std::optional<std::string> optional_text(const char* text) {
  return to_cow(text);
}

}  // namespace

// The range is tested before the cast because the enumerator is taken straight from the host's
// number. So 7 is cast, while 8 and -1 give Unknown.
Platform to_platform(std::int32_t platform) noexcept {
  if (platform < 0 || platform > 7) return Platform::Unknown;
  return static_cast<Platform>(platform);
}

// Numbers in range are cast to the enumerator of the same value, so the numbering of Kind is part
// of the C interface. 12 is cast; 0 and 13 keep their number inside the not-supported value.
ConversationType to_conversation_type(std::int32_t number) noexcept {
  if (number >= 1 && number <= 12) return static_cast<ConversationType::Kind>(number);
  return ConversationType::not_supported_yet(number);
}

// Exact values are tested first, then the gaps are sorted by range: 30 keeps its own status, 35
// and -5 become SENT, 45 becomes READ, 65 and 80 become CANCELED.
SentStatus to_sent_status(std::int32_t number) noexcept {
  // The seven listed numbers are 10 to 70 in steps of 10.
  if (number >= 10 && number <= 70 && number % 10 == 0) {
    return sent_status_from_i16(static_cast<std::int16_t>(number));
  }
  if (number < 40) return SentStatus::SENT;
  if (number < 60) return SentStatus::READ;
  return SentStatus::CANCELED;
}

// Zero must be tested before the range below 3, or it would become Save. 1 and 16 need no test of
// their own: 1 falls into Save with 2 and -1, and 16 into Status with 4 and 17.
MessageFlag to_message_flag(std::int32_t number) noexcept {
  if (number == 0) return MessageFlag::None;
  if (number == 3) return MessageFlag::Count;
  if (number < 3) return MessageFlag::Save;
  return MessageFlag::Status;
}

CResult<EngineBuilderParam> to_engine(const VlimEngineBuilderParam& param) {
  struct Check {
    bool failed;
    std::int32_t code;
  };
  // The rows only compare pointers and one count, so nothing is read through a null pointer here.
  // Their order is what the host sees: with both app_key and device_id null it gets the app key
  // code. The version list shares its code with sdk_version.
  const Check checks[] = {
      {param.app_key == nullptr, VlimEngineError_InvalidArgumentAppKey},
      {param.device_id == nullptr, VlimEngineError_InvalidArgumentDeviceId},
      {param.package_name == nullptr, VlimEngineError_InvalidArgumentPackageName},
      {param.sdk_version == nullptr, VlimEngineError_InvalidArgumentSdkVersion},
      {param.device_model == nullptr, VlimEngineError_InvalidArgumentDeviceModel},
      {param.device_manufacturer == nullptr, VlimEngineError_InvalidArgumentDeviceManufacturer},
      {param.os_version == nullptr, VlimEngineError_InvalidArgumentOsVersion},
      {param.sdk_versions == nullptr || param.sdk_version_count < 1,
       VlimEngineError_InvalidArgumentSdkVersion},
      {param.app_version == nullptr, VlimEngineError_InvalidArgumentAppVersion},
  };
  for (const auto& check : checks) {
    if (check.failed) return refuse(check.code);
  }
  std::map<std::string, std::string> versions;
  for (std::int32_t i = 0; i < param.sdk_version_count; ++i) {
    const VlimSDKVersion& entry = param.sdk_versions[i];
    // A repeated name keeps its last version: the entries a=1 and a=2 leave a=2. Entries with a
    // null name share the empty key in the same way.
    versions.insert_or_assign(to_string_or_empty(entry.name), to_string_or_empty(entry.version));
  }
  return EngineBuilderParam(
      to_string_or_empty(param.app_key), to_platform(param.platform),
      to_string_or_empty(param.device_id), to_string_or_empty(param.package_name),
      to_string_or_empty(param.sdk_version), to_string_or_empty(param.device_model),
      to_string_or_empty(param.device_manufacturer), to_string_or_empty(param.os_version),
      std::move(versions), to_string_or_empty(param.app_version));
}

// A null platform pointer leaves that part unset, while a record with only null fields still sets
// it. A record from new_c_push_config has all three pointers, so reading it back sets all three
// parts.
PushConfig to_engine(const VlimPushConfig& config) {
  PushConfig out;
  out.disable_push_title = config.disable_push_title != 0;
  out.force_show_detail_content = config.force_show_detail_content != 0;
  if (auto title = optional_text(config.push_title)) out.push_title.set(std::move(*title));
  if (auto content = optional_text(config.push_content)) out.push_content.set(std::move(*content));
  if (auto data = optional_text(config.push_data)) out.push_data.set(std::move(*data));
  if (const VlimIosConfig* ios = config.ios_config) {
    IosConfig part;
    part.thread_id = optional_text(ios->thread_id);
    part.category = optional_text(ios->category);
    part.apns_collapse_id = optional_text(ios->apns_collapse_id);
    part.rich_media_uri = optional_text(ios->rich_media_uri);
    // The one iOS field with a fallback: null becomes "active", whereas the four above stay
    // absent.
    part.interruption_level = optional_text(ios->interruption_level).value_or("active");
    out.ios_config.set(std::move(part));
  }
  if (const VlimAndroidConfig* android = config.android_config) {
    AndroidConfig part;
    part.notification_id = to_string_or_empty(android->notification_id);
    // A vendor group exists when at least one of its fields is set.
    auto group = [](auto& slot, auto fill, std::initializer_list<const char*> fields) {
      // One non-null pointer is enough to create the group, and fill then copies its fields, null
      // ones as absent. With only hw_category given, the group exists with its other three fields
      // absent. The list must name each field that fill reads, or a field given alone would be
      // dropped.
      for (const char* field : fields) {
        if (field != nullptr) {
          slot.emplace();
          fill(*slot);
          return;
        }
      }
    };
    group(part.mi_config,
          [&](MIConfig& g) { g.mi_channel_id = optional_text(android->mi_channel_id); },
          {android->mi_channel_id});
    group(part.hw_config,
          [&](HWConfig& g) {
            g.hw_channel_id = optional_text(android->hw_channel_id);
            g.hw_importance = optional_text(android->hw_importance);
            g.hw_image_url = optional_text(android->hw_image_url);
            g.hw_category = optional_text(android->hw_category);
          },
          {android->hw_channel_id, android->hw_importance, android->hw_image_url,
           android->hw_category});
    group(part.honor_config,
          [&](HonorConfig& g) {
            g.honor_importance = optional_text(android->honor_importance);
            g.honor_image_url = optional_text(android->honor_image_url);
          },
          {android->honor_importance, android->honor_image_url});
    group(part.oppo_config,
          [&](OPPOConfig& g) { g.oppo_channel_id = optional_text(android->oppo_channel_id); },
          {android->oppo_channel_id});
    group(part.vivo_config,
          [&](VIVOConfig& g) {
            g.vivo_category = optional_text(android->vivo_category);
            g.vivo_type = optional_text(android->vivo_type);
          },
          {android->vivo_category, android->vivo_type});
    group(part.fcm_config,
          [&](FCMConfig& g) {
            g.fcm_channel_id = optional_text(android->fcm_channel_id);
            g.fcm_collapse_key = optional_text(android->fcm_collapse_key);
            g.fcm_image_url = optional_text(android->fcm_image_url);
          },
          {android->fcm_channel_id, android->fcm_collapse_key, android->fcm_image_url});
    out.android_config.set(std::move(part));
  }
  if (const VlimHarmonyConfig* harmony = config.harmony_config) {
    HarmonyConfig part;
    part.image_url = optional_text(harmony->image_url);
    part.category = optional_text(harmony->category);
    out.harmony_config.set(std::move(part));
  }
  return out;
}

// Runs in a fixed order: required pointers, content look-up, construction, then the remaining
// fields. A null sender, uid, extra, push config, received status or expansion text leaves what
// MessageBox::new_ set.
CResult<MessageBox> to_engine(const VlimMessageBox& record, const EngineSync& engine,
                              bool array_mode) {
  if (record.target_id == nullptr) {
    return refuse(VlimEngineError_InvalidArgumentTargetId);
  }
  if (record.object_name == nullptr) {
    return refuse(VlimEngineError_InvalidArgumentObjectName);
  }
  std::string object_name = to_string_or_empty(record.object_name);
  std::string target_id = to_string_or_empty(record.target_id);
  const std::optional<std::string> content_json = to_cow(record.content);
  const std::optional<std::string> searchable_words = to_cow(record.searchable_words);

  // The answer has three layers: the outer result fails when the look-up itself did, the optional
  // is empty when the object name is not registered, and the inner result fails when the content
  // could not be built. Each layer must be tested before the next is opened. Null content is
  // looked up as an empty text.
  auto found =
      engine.get_support_message_content(object_name, content_json.value_or(std::string()));
  if (!found) return refuse(to_c_error(found.error()));
  std::optional<MessageContent> content;
  if (!*found) {
    if (!array_mode) {
      return refuse(VlimEngineError_MessageNotRegistered);
    }
    // Save is set by hand because no registered type supplies a flag; it also means that the
    // message is not marked as counted below.
    MessageType type;
    type.object_name = object_name;
    type.flag = MessageFlag::Save;
    content = UndefMessage::new_content(std::move(type), content_json.value_or(std::string()));
  } else if (!**found) {
    return refuse(to_c_error((**found).error()));
  } else {
    content = std::move(***found);
    // Only registered content gets the host's search words; null is passed on as an empty text.
    content->set_searchable_words(searchable_words.value_or(std::string()));
  }

  // Read now, because the content is moved into the message in the next statement.
  const bool counted = content->msg_type().flag == MessageFlag::Count;
  MessageBox message =
      MessageBox::new_(to_conversation_type(record.conv_type), std::move(target_id),
                       to_string_or_empty(record.channel_id), std::move(*content));
  message.message_id = record.message_id;
  if (auto sender = to_cow(record.sender_id)) message.sender_id = std::move(*sender);
  // 1 is Send and any other number Receive; the way back writes 1 or 2.
  message.direction = record.direction == 1 ? MessageDirection::Send : MessageDirection::Receive;
  message.sent_status = to_sent_status(record.sent_status);
  if (counted) message.is_mark_unread_count = true;
  message.received_time = record.received_time;
  message.sent_time = record.sent_time;
  // Moved only here, after the look-up and the undefined type have used it; it must not be read
  // below.
  message.object_name = std::move(object_name);
  if (auto uid = to_cow(record.message_uid)) message.message_uid = std::move(*uid);
  if (auto extra = to_cow(record.extra)) message.extra = std::move(*extra);
  message.is_notification_disabled = record.is_notification_disabled != 0;
  if (record.push_config != nullptr) message.push_config = to_engine(*record.push_config);
  message.is_offline = record.is_offline != 0;
  if (const VlimReceivedStatus* status = record.received_status) {
    // Only the lowest bit counts for is_read, so 2 is unread and 3 is read, while in the flags
    // below any non-zero number is true.
    message.received_status.is_read = (status->is_read & 1) != 0;
    message.received_status.is_listened = status->is_listened != 0;
    message.received_status.is_download = status->is_download != 0;
    message.received_status.is_retrieved = status->is_retrieved != 0;
    message.received_status.is_multiple_received = status->is_multiple_received != 0;
  }
  message.is_ext_supported = record.expansion_supported != 0;
  if (record.ext_content != nullptr) {
    // A null text skips this step, but a text that does not parse fails the whole message, with
    // the parser's code and without the log record that refuse writes.
    auto map = json_to_map(to_string_or_empty(record.ext_content));
    if (!map) return std::unexpected(to_c_error(map.error()));
    message.ext_content = std::move(*map);
  }
  return message;
}

ConversationIdentifier to_engine(const VlimConversationIdentifier& identifier) {
  return ConversationIdentifier::new_(to_conversation_type(identifier.conv_type),
                                      to_string_or_empty(identifier.target_id),
                                      to_string_or_empty(identifier.channel_id));
}

MessageType to_engine(const VlimMessageType& type) {
  MessageType out;
  out.object_name = to_string_or_empty(type.object_name);
  out.flag = to_message_flag(type.flag);
  out.is_media_msg = type.is_media_msg != 0;
  return out;
}

push_token_agent::PushTokenInfo to_engine(const VlimPushTokenInfo& token) {
  return {to_string_or_empty(token.push_type), to_string_or_empty(token.token)};
}

SendReadReceiptResponseMessageData to_engine(const VlimSendReadReceiptResponseMessageData& data) {
  return {to_string_or_empty(data.user_id), to_string_or_empty(data.message_uid)};
}

MessageExpansionKvInfo to_engine(const VlimMessageExpansionKvInfo& entry) {
  return MessageExpansionKvInfo(to_string_or_empty(entry.key), to_string_or_empty(entry.value));
}

ChatroomKvInfo to_engine(const VlimChatroomKvInfo& entry) {
  ChatroomKvInfo out;
  out.key = to_string_or_empty(entry.key);
  out.value = to_string_or_empty(entry.value);
  return out;
}

SendMessageOption to_engine(const VlimSendMessageOption& option) {
  SendMessageOption out;
  if (auto ids = to_string_vec(option.user_ids, option.user_id_count)) {
    out.set_user_id_vec(std::move(*ids));
  }
  out.voip_flag = option.voip_flag != 0;
  // Fixed to false: nothing in the record is read for it.
  out.middle_flag = false;
  out.option_flag = option.option_flag != 0;
  return out;
}

CResult<logging::InsertLogInfo> to_engine(const VlimInsertLogInfo& info) {
  // Tested before the casts below, which narrow to 8 bits: a log type of 256 would otherwise be
  // stored as 0 and a level of 257 as 1.
  if (info.log_type < 0 || info.log_type > 255 || info.source < 0 || info.source > 6 ||
      info.level < 1 || info.level > 4) {
    return refuse(VlimEngineError_InvalidEnumOutOfRange);
  }
  logging::InsertLogInfo out;
  out.log_type = static_cast<std::uint8_t>(info.log_type);
  out.source = static_cast<logging::LogSource>(info.source);
  out.level = static_cast<std::uint8_t>(info.level);
  out.tag = to_string_or_empty(info.tag);
  out.content = to_string_or_empty(info.content);
  out.trace_id = info.trace_id;
  // Unlike tag and content, a null location stays absent.
  out.location = to_cow(info.location);
  return out;
}

}  // namespace vlim::ffi
