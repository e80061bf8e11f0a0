#pragma once
// The event kinds that chat-room command messages carry and the host's
// chat-room listeners receive. Each value's number is its public number, read
// from the command's JSON and handed on unchanged.

#include <cstdint>
#include <ostream>
#include <string_view>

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
