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

namespace content_json {
[[nodiscard]] std::string debug_member_event(std::string_view kind,
                                             const std::optional<BaseInfo>& base_info,
                                             const std::string& room_id, std::string_view event,
                                             std::int64_t duration_time, std::int64_t operate_time,
                                             const std::vector<std::string>& user_id_vec,
                                             const std::string& extra);
}  // namespace content_json

// A change that concerns some members of a room for a while: a ban or a
// block. The two notices share their fields and differ in their event kind
// and in how they read the base part.
template <class Derived, class EventType>
class ChatroomMemberEventContent : public ContentWithBase<Derived> {
 public:
  std::string room_id;                   // "chatroomId"
  EventType event_type{};                // "operateType"
  std::int64_t duration_time = 0;        // "durationTime"
  std::int64_t operate_time = 0;         // "operateTime"
  std::vector<std::string> user_id_vec;  // "userList"
  std::string extra;                     // "extra"

  [[nodiscard]] auto tie() const {
    return std::tie(this->base_info, room_id, event_type, duration_time, operate_time, user_id_vec,
                    extra);
  }

  [[nodiscard]] static MessageType get_msg_type() {
    return MessageType{std::string(Derived::kObjectName), MessageFlag::None, false, true, false};
  }
  [[nodiscard]] Result<std::string> encode() const override { return std::string(); }
  [[nodiscard]] std::string debug() const override {
    return content_json::debug_member_event(Derived::kKindName, this->base_info, room_id,
                                            to_string(event_type), duration_time, operate_time,
                                            user_id_vec, extra);
  }
};

// "VL:ChrmBanMsg": a mute, unmute or whitelist change. Its base part is never
// read; the six values may also come as an array in field order.
class ChatroomMemberBannedMessage final
    : public ChatroomMemberEventContent<ChatroomMemberBannedMessage,
                                        ChatroomMemberBannedEventType> {
 public:
  static constexpr std::string_view kKindName = "ChatroomMemberBannedMessage";
  static constexpr std::string_view kObjectName = "VL:ChrmBanMsg";

  [[nodiscard]] static content_json::JsonResult<ChatroomMemberBannedMessage> from_json(
      std::string_view text);
};

// "VL:ChrmBlockMsg": a block or unblock of members. Its own "extra" never
// reaches the base part.
class ChatroomMemberBlockedMessage final
    : public ChatroomMemberEventContent<ChatroomMemberBlockedMessage,
                                        ChatroomMemberBlockedEventType> {
 public:
  static constexpr std::string_view kKindName = "ChatroomMemberBlockedMessage";
  static constexpr std::string_view kObjectName = "VL:ChrmBlockMsg";

  [[nodiscard]] static content_json::JsonResult<ChatroomMemberBlockedMessage> from_json(
      std::string_view text);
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
