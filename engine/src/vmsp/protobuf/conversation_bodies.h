#pragma once
// Bodies of the conversation state and user settings: the status pull, pin
// and no-disturb-level changes, server-side deletion, the remote list, quiet
// hours and the user-settings pull.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/quiet_hours.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

// A conversation as the builders need it: its type code, target and channel.
struct ConversationRef {
  ConversationType type = ConversationType::Private;
  std::string target_id;
  std::string channel_id;
};

inline constexpr std::int32_t kChangedTypeMuteLevel = 1;
inline constexpr std::int32_t kChangedTypePinned = 2;

// True for the no-disturb levels -1, 0, 1, 2, 4 and 5.
[[nodiscard]] bool is_mute_level(std::int64_t level) noexcept;

[[nodiscard]] pb::PbPullConversationStatusRequest make_pull_conversation_status_body(
    std::int64_t sync_time);
[[nodiscard]] pb::PbPinConversationsRequest make_pin_conversations_body(
    std::int64_t sync_time, std::span<const ConversationRef> conversations, bool pin);
[[nodiscard]] pb::PbMuteConversationsRequest make_mute_conversations_body(
    std::int64_t sync_time, std::span<const ConversationRef> conversations, std::int32_t level);
[[nodiscard]] pb::PbConversationBatchDeleteRequest make_batch_delete_conversations_body(
    std::span<const ConversationRef> conversations);
// The remote conversation list: `conv_type` is `first_type`, or
// `second_type` when the first is 0; at most 1000 conversations, with their
// content.
[[nodiscard]] pb::PbPullRemoteConversationsRequest make_pull_remote_conversations_body(
    std::int32_t first_type, std::int32_t second_type, std::int64_t version, std::int32_t order);
// The post-connect form: private conversations, ordered by the status sync
// time `version` when there is one.
[[nodiscard]] pb::PbPullRemoteConversationsRequest make_pull_remote_conversations_body(
    std::int64_t version);

// A changed_value: an optional sign and decimal digits that fit an int32;
// anything else reads as 0.
[[nodiscard]] std::int32_t parse_changed_value(std::string_view text) noexcept;

// One received conversation status record, read into what it changes.
struct ConversationStatusChange {
  // Codes outside 1 to 12 read as NotSupportedYet holding the code.
  ConversationType conversation_type = ConversationType::Private;
  std::optional<std::string> target_id;
  std::optional<std::string> channel_id;
  std::optional<std::int64_t> update_time;
  std::optional<bool> pinned;
  std::optional<std::int64_t> pin_time;
  std::optional<std::int32_t> mute_level;
};
[[nodiscard]] ConversationStatusChange read_conversation_status(
    const pb::PbConversationStatus& status);

// Quiet hours.
[[nodiscard]] pb::PbSetNoDisturbingRequest make_set_no_disturbing_body(std::string_view start_time,
                                                                       std::uint32_t minutes,
                                                                       std::int32_t level);
[[nodiscard]] pb::PbUnsetNoDisturbingRequest make_unset_no_disturbing_body();
[[nodiscard]] pb::PbGetNoDisturbingRequest make_get_no_disturbing_body();

// No value: no quiet hours are set. A level outside the known set fails with
// InvalidArgumentPushNotificationMuteLevel.
[[nodiscard]] Result<std::optional<QuietHours>> read_quiet_hours(
    const pb::PbGetNoDisturbingResponse& answer);

// User settings.
[[nodiscard]] pb::PbPullMessageRequest make_pull_user_settings_body(std::int64_t version);

enum class UserSettingOp : std::uint8_t { Store, Delete };
struct UserSettingStep {
  UserSettingOp op = UserSettingOp::Store;
  // The setting is identified by target, conversation type and key.
  std::string target_id;
  std::int32_t conv_type = 0;
  std::string key;
  std::string value;
  std::int64_t version = 0;
  std::int32_t status = 0;
};
struct UserSettingsPlan {
  std::vector<UserSettingStep> steps;                   // in the order they are applied
  std::optional<std::string> offline_message_duration;  // the last "OffMsgDur" value, any status
  std::int64_t version = 0;                             // the new "user_setting.sync_time"
};
// Orders the answer's items by ascending version (equal versions keep their
// order), skips tag items (key "tag" or "Tag") and items with an unknown
// status.
[[nodiscard]] UserSettingsPlan plan_user_settings(const pb::PbUserSettingResponse& answer);

}  // namespace vlim
