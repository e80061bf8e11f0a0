#pragma once
// The chat-room notices the server sends to a room's members. They are only
// received: each reads its JSON, and each encodes to the empty text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/src/engine_def/chatroom_event.h"
#include "engine/src/vmsp/message/content/content_json.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

// One member change of a room: who, and whether they left (0) or joined (1).
struct ChatroomMemberActionInfo {
  std::string member_id;          // "userId"
  std::uint16_t action_type = 0;  // "status": 0 Quit, 1 Join
  bool operator==(const ChatroomMemberActionInfo&) const = default;
};

// "VL:chrmKVNotiMsg": nothing beyond the base part.
class ChatroomKVNoticeMessage final : public ContentWithBase<ChatroomKVNoticeMessage> {
 public:
  [[nodiscard]] auto tie() const { return std::tie(base_info); }

  [[nodiscard]] static content_json::JsonResult<ChatroomKVNoticeMessage> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override { return std::string(); }
  [[nodiscard]] std::string debug() const override;
};

// "VL:ChrmMemChange": members who joined or left, and the member count.
class ChatroomMemberChangedMessage final : public ContentWithBase<ChatroomMemberChangedMessage> {
 public:
  std::vector<ChatroomMemberActionInfo> member_action_vec;  // "userList", required
  std::uint64_t member_count = 0;                           // "memberCount", required

  [[nodiscard]] auto tie() const { return std::tie(base_info, member_action_vec, member_count); }

  [[nodiscard]] static MessageType get_msg_type();
  [[nodiscard]] static content_json::JsonResult<ChatroomMemberChangedMessage> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override { return std::string(); }
  [[nodiscard]] std::string debug() const override;
};

// "VL:ChrmBanMsg": a mute, unmute or whitelist change.
class ChatroomMemberBannedMessage final : public ContentWithBase<ChatroomMemberBannedMessage> {
 public:
  std::string room_id;  // "chatroomId"
  ChatroomMemberBannedEventType event_type = ChatroomMemberBannedEventType::UnmuteUser;
  std::int64_t duration_time = 0;        // "durationTime"
  std::int64_t operate_time = 0;         // "operateTime"
  std::vector<std::string> user_id_vec;  // "userList"
  std::string extra;                     // "extra"

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, room_id, event_type, duration_time, operate_time, user_id_vec,
                    extra);
  }

  [[nodiscard]] static MessageType get_msg_type();
  [[nodiscard]] static content_json::JsonResult<ChatroomMemberBannedMessage> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override { return std::string(); }
  [[nodiscard]] std::string debug() const override;
};

// "VL:ChrmBlockMsg": a block or unblock of members.
class ChatroomMemberBlockedMessage final : public ContentWithBase<ChatroomMemberBlockedMessage> {
 public:
  std::string room_id;
  ChatroomMemberBlockedEventType event_type = ChatroomMemberBlockedEventType::Unblock;
  std::int64_t duration_time = 0;
  std::int64_t operate_time = 0;
  std::vector<std::string> user_id_vec;
  std::string extra;

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, room_id, event_type, duration_time, operate_time, user_id_vec,
                    extra);
  }

  [[nodiscard]] static MessageType get_msg_type();
  [[nodiscard]] static content_json::JsonResult<ChatroomMemberBlockedMessage> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override { return std::string(); }
  [[nodiscard]] std::string debug() const override;
};

// "VL:ChrmSyncMsg": the user joined or left a room on another client.
class ChatroomMultiClientSyncMessage final
    : public ContentWithBase<ChatroomMultiClientSyncMessage> {
 public:
  std::string room_id;  // "chatroomId", required
  ChatroomMultiClientSyncEventType event_type = ChatroomMultiClientSyncEventType::Quit;  // "status"
  ChatroomMultiClientSyncQuitType quit_type = ChatroomMultiClientSyncQuitType::Manual;   // "reason"
  std::int64_t operate_time = 0;  // "time", required
  std::string extra;              // "extra"

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, room_id, event_type, quit_type, operate_time, extra);
  }

  [[nodiscard]] static MessageType get_msg_type();
  [[nodiscard]] static content_json::JsonResult<ChatroomMultiClientSyncMessage> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override { return std::string(); }
  [[nodiscard]] std::string debug() const override;
};

}  // namespace vlim
