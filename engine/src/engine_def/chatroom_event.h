#pragma once
// The event kinds that chat-room command messages carry and the records the
// host's chat-room listeners receive. Each value's number is its public
// number, read from the command's JSON and handed on unchanged.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_value.h"

namespace vlim {

enum class ChatroomMemberBannedEventType : std::uint16_t {
  UnmuteUser = 0,
  MuteUsers = 1,
  UnmuteAll = 2,
  MuteAll = 3,
  RemoveWhitelist = 4,
  AddWhitelist = 5,
  UnmuteGlobal = 6,
  MuteGlobal = 7,
};

enum class ChatroomMemberBlockedEventType : std::uint16_t { Unblock = 0, Block = 1 };

enum class ChatroomMultiClientSyncEventType : std::uint16_t { Quit = 0, Join = 1 };

enum class ChatroomMultiClientSyncQuitType : std::uint16_t { Manual = 1, Kick = 2 };

// One member change of a room: who, and whether they left (0) or joined (1).
struct ChatroomMemberActionInfo {
  std::string member_id;          // "userId"
  std::uint16_t action_type = 0;  // "status": 0 Quit, 1 Join
  bool operator==(const ChatroomMemberActionInfo&) const = default;
};

// What the member-changed listener hears: the room's joins and leaves in the
// order the notice lists them, and the room's member count after them.
struct ChatroomMemberChangeInfo {
  std::string room_id;
  std::vector<ChatroomMemberActionInfo> member_action_vec;
  std::int64_t member_count = 0;
  bool operator==(const ChatroomMemberChangeInfo&) const = default;
};

// What the member-banned and member-blocked listeners hear: the listed users,
// the notice's extra, how long the change lasts and when it was made (both as
// the server gave them), and its kind.
template <class EventType>
struct ChatroomMemberEventInfo {
  std::string room_id;
  std::vector<std::string> user_id_vec;
  std::string extra;
  std::int64_t duration_time = 0;
  std::int64_t operate_time = 0;
  EventType event_type{};
  bool operator==(const ChatroomMemberEventInfo&) const = default;
};
struct ChatroomMemberBannedInfo : ChatroomMemberEventInfo<ChatroomMemberBannedEventType> {};
struct ChatroomMemberBlockedInfo : ChatroomMemberEventInfo<ChatroomMemberBlockedEventType> {};

// What the multi-client-sync listener hears: the user joined or left the room
// on another of its clients, and, for a leave, whether by its own hand.
struct ChatroomMultiClientSyncInfo {
  std::string room_id;
  std::string extra;
  std::int64_t operate_time = 0;
  ChatroomMultiClientSyncEventType event_type = ChatroomMultiClientSyncEventType::Quit;
  ChatroomMultiClientSyncQuitType quit_type = ChatroomMultiClientSyncQuitType::Manual;
  bool operator==(const ChatroomMultiClientSyncInfo&) const = default;
};

// Debug forms: the variant names.
[[nodiscard]] std::string_view to_string(ChatroomMemberBannedEventType t) noexcept;
[[nodiscard]] std::string_view to_string(ChatroomMemberBlockedEventType t) noexcept;
[[nodiscard]] std::string_view to_string(ChatroomMultiClientSyncEventType t) noexcept;
[[nodiscard]] std::string_view to_string(ChatroomMultiClientSyncQuitType t) noexcept;

// Readers of the JSON value of `key`. A failure makes the whole command
// content fail to decode.

// An unsigned 16-bit integer from 0 to 7.
[[nodiscard]] common::json::JsonResult<ChatroomMemberBannedEventType>
read_chatroom_member_banned_event_type(const common::json::Value& value, std::string_view key);
// An unsigned 16-bit integer, 0 or 1.
[[nodiscard]] common::json::JsonResult<ChatroomMemberBlockedEventType>
read_chatroom_member_blocked_event_type(const common::json::Value& value, std::string_view key);
// Any integer: Join when its low 16 bits are 1, else Quit.
[[nodiscard]] common::json::JsonResult<ChatroomMultiClientSyncEventType>
read_chatroom_multi_client_sync_event_type(const common::json::Value& value, std::string_view key);
// Any integer: Kick when its low 16 bits are 2, else Manual.
[[nodiscard]] common::json::JsonResult<ChatroomMultiClientSyncQuitType>
read_chatroom_multi_client_sync_quit_type(const common::json::Value& value, std::string_view key);

inline std::ostream& operator<<(std::ostream& os, ChatroomMemberBannedEventType t) {
  return os << to_string(t);
}
inline std::ostream& operator<<(std::ostream& os, ChatroomMemberBlockedEventType t) {
  return os << to_string(t);
}
inline std::ostream& operator<<(std::ostream& os, ChatroomMultiClientSyncEventType t) {
  return os << to_string(t);
}
inline std::ostream& operator<<(std::ostream& os, ChatroomMultiClientSyncQuitType t) {
  return os << to_string(t);
}

}  // namespace vlim
