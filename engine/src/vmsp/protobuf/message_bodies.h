#pragma once
// Bodies of the message traffic: sending, recalling, the offline and history
// pulls, clearing and deleting on the server, group read receipts, and the
// server's notices and commands. Pure functions over plain values; the
// request objects and push handlers call them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_def/read_receipt_v2.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

// What a post or recall body takes of a message's push configuration.
struct PushConfigFields {
  std::optional<std::string> push_title;
  std::optional<std::string> push_content;
  std::optional<std::string> push_data;
  // Sent when the caller set it, also when it is empty.
  std::optional<std::string> template_id;
  // Set only when the configuration has Android settings.
  std::optional<std::string> android_notification_id;
  // The platform settings as JSON text (empty without any); absent when they
  // could not be written.
  std::optional<std::string> platform_config;
  bool disable_push_title = false;
  bool force_show_detail_content = false;
};

struct SendOptionFields {
  std::vector<std::string> user_ids;
  bool voip_flag = false;
  bool option_flag = false;
};

struct PostMessageInput {
  ConversationType conversation_type = ConversationType::Private;
  std::string target_id;
  std::string channel_id;
  std::string own_object_name;  // empty: the content's object name counts
  std::string content_object_name;
  MessageFlag content_flag = MessageFlag::None;
  bool content_has_mention = false;
  bool content_is_command = false;
  bool content_has_delete_mark = false;
  std::string msg_content;  // the content encoded for sending
  std::optional<PushConfigFields> push_config;
  std::optional<SendOptionFields> send_options;
  std::string server_uid;
  std::int64_t send_time = 0;
  std::int64_t client_msg_id = 0;
  bool notification_disabled = false;
  bool expansion_supported = false;
  std::string expansion_json;  // the expansion map as JSON text, empty for an empty map
};

struct PostBody {
  pb::PbPostMessageRequest body;
  std::string target_id;  // the publish's target id: empty for System conversations
};

[[nodiscard]] std::int32_t post_msg_flag(const PostMessageInput& input);
[[nodiscard]] PostBody make_post_message_body(const PostMessageInput& input);
// Quality of service of a send: 0 on the status topics ending in "MsgS", else 1.
[[nodiscard]] std::uint8_t post_qos(std::string_view topic) noexcept;

struct RecallMessageInput {
  MessageFlag recall_flag = MessageFlag::None;  // the recall command content's MessageFlag
  std::string recall_object_name;               // "VL:RcCmd"
  std::string recall_content;                   // the recall command content as JSON
  std::optional<PushConfigFields> push_config;  // of the recalled message
  std::vector<std::string> specified_users;     // the recalled message's directed users
  std::string channel_id;
};
[[nodiscard]] pb::PbRecallMessageRequest make_recall_message_body(const RecallMessageInput& input);

// Reading a delivered PbMessage.
inline constexpr std::int64_t kAttrRetrieved = 2;
inline constexpr std::int64_t kAttrFlagSave = 16;
inline constexpr std::int64_t kAttrFlagCount = 32;
inline constexpr std::int64_t kAttrMentioned = 64;
inline constexpr std::int64_t kAttrNotificationDisabled = 512;
inline constexpr std::int64_t kAttrExpansionSupported = 1024;

enum class ReceivedState : std::uint8_t { Unread, Read, Retrieved };

struct PbMessageAttributes {
  bool sent_by_self = false;  // direction odd: direction Send
  ReceivedState received = ReceivedState::Unread;
  bool notification_disabled = false;
  bool expansion_supported = false;
  // Mention kind when the message mentions the current user; none otherwise.
  std::optional<std::int32_t> mention_kind;
  // MessageFlag of a content whose object name is not registered.
  MessageFlag unregistered_content_flag = MessageFlag::None;
};
[[nodiscard]] PbMessageAttributes read_message_attributes(const pb::PbMessage& message,
                                                          bool history);
// Whether a delivered message of `type` names its conversation by
// `target_id` (group-like conversations); one-to-one ones are named by the
// other side, `sender_id`.
[[nodiscard]] bool is_target_named_conversation(ConversationType type) noexcept;

// A reposted PbPostMessageRequest (the user's own message sent elsewhere).
struct RepostedMessage {
  std::string target_id;
  std::string channel_id;
  std::string object_name;
  std::string content;
  std::int64_t client_msg_id = 0;
  std::string expansion_json;
  bool notification_disabled = false;
  bool expansion_supported = false;
};
[[nodiscard]] RepostedMessage read_reposted_message(const pb::PbPostMessageRequest& body,
                                                    ConversationType conversation_type,
                                                    std::string_view package_target_id);

// "s_ntf": notify type 1 announces the user's messages, any other a room's.
enum class UserNoticeAction : std::uint8_t { Ignore, StartPull, RaiseMaxNtfTime };
[[nodiscard]] UserNoticeAction user_notice_action(const pb::PbRequestNotifyPullMessage& notice,
                                                  std::int64_t stored_recv_time,
                                                  bool pulling) noexcept;

enum class RoomNoticeAction : std::uint8_t { Ignore, Pull, RecordPending };
struct RoomNoticeDecision {
  RoomNoticeAction action = RoomNoticeAction::Ignore;
  std::int64_t pull_time = 0;  // the pull's start time when action is Pull
};
// `room_pull_time` is the room's pull time, `local_time` the newest stored
// send time of its messages (0 when none).
[[nodiscard]] RoomNoticeDecision room_notice_action(const pb::PbRequestNotifyPullMessage& notice,
                                                    std::int64_t room_pull_time,
                                                    std::int64_t local_time,
                                                    bool ack_pending) noexcept;

// "s_cmd" kinds.
enum class ServerCommand : std::uint8_t {
  Ignored,
  ChatroomKvChanged,
  ConversationStatusChanged,
  ChatroomDestroyed,
  Unsupported,
};
[[nodiscard]] ServerCommand server_command(const pb::PbRequestNotifyPullMessage& command) noexcept;
// Destroy kind of a chat-room destroy command: 0 for event type 0 or absent, else 3.
[[nodiscard]] std::int32_t chatroom_destroy_kind(
    const pb::PbRequestNotifyPullMessage& command) noexcept;

// Offline pull.
struct PullCheckpoints {
  std::int64_t recv_time = 0;
  std::int64_t send_time = 0;
  std::int64_t broadcast_time = 0;
  bool operator==(const PullCheckpoints&) const = default;
};
[[nodiscard]] pb::PbPullMessageRequest make_pull_message_body(const PullCheckpoints& stored);

enum class PullNext : std::uint8_t { NextPage, PullAgain, Done };
struct PullPageOutcome {
  PullCheckpoints checkpoints;  // to store after the page
  PullNext next = PullNext::Done;
  bool first_pull_finished = false;  // is_finished was 1
};
[[nodiscard]] PullPageOutcome pull_page_outcome(const pb::PbPullMessageResponse& page,
                                                const PullCheckpoints& stored,
                                                std::int64_t max_ntf_time);
// The offline flag of a pulled message: below the engine's own online time,
// or, without one, below the page's online_time.
[[nodiscard]] bool is_offline_message(std::int64_t send_time,
                                      std::optional<std::int64_t> engine_online_time,
                                      const pb::PbPullMessageResponse& page) noexcept;

[[nodiscard]] pb::PbPullHistoryMessageRequest make_pull_history_body(std::string_view target_id,
                                                                     std::string_view channel_id,
                                                                     std::int64_t record_time,
                                                                     std::int32_t count,
                                                                     std::uint8_t order);
[[nodiscard]] pb::PbCleanHistoryMessageRequest make_clean_history_body(
    ConversationType conversation_type, std::string_view target_id, std::string_view channel_id,
    std::int64_t le_send_time);

struct DeleteTarget {
  std::string server_uid;
  std::int64_t send_time = 0;
  bool received = false;  // direction Receive
};
[[nodiscard]] pb::PbDeleteMessageRequest make_delete_message_body(
    ConversationType conversation_type, std::string_view target_id, std::string_view channel_id,
    std::span<const DeleteTarget> messages);
[[nodiscard]] std::string_view delete_message_topic(ConversationType conversation_type) noexcept;

[[nodiscard]] pb::PbSendReadV2Request make_send_read_v2_body(std::string_view channel_id,
                                                             std::span<const std::string> msg_uids);
[[nodiscard]] pb::PbGetReadV2ReadersRequest make_get_readers_body(std::string_view msg_uid,
                                                                  std::string_view channel_id);

// Absent fields of the answer read as 0 or empty; readers in the server's order.
[[nodiscard]] ReadReceiptV2Readers read_readers(const pb::PbGetReadV2ReadersResponse& answer);

}  // namespace vlim
