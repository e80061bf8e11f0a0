/*
 * Turns the numbers in chat-room command JSON into event kinds, and the kinds into names for debug
 * output. The readers come in two strictnesses: the banned and blocked kinds accept only their
 * listed numbers and otherwise return an error, while the two multi-client-sync kinds accept any
 * integer and fall back to Quit or Manual. A value that is not an integer is an error for all
 * four.
 */
#include "engine/src/engine_def/chatroom_event.h"

#include <fmt/format.h>

#include <string>

#include "common/json/json_fields.h"

namespace vlim {

namespace json = common::json;

std::string_view to_string(ChatroomMemberBannedEventType t) noexcept {
  using T = ChatroomMemberBannedEventType;
  switch (t) {
    case T::UnmuteUser: return "UnmuteUser";
    case T::MuteUsers: return "MuteUsers";
    case T::UnmuteAll: return "UnmuteAll";
    case T::MuteAll: return "MuteAll";
    case T::RemoveWhitelist: return "RemoveWhitelist";
    case T::AddWhitelist: return "AddWhitelist";
    case T::UnmuteGlobal: return "UnmuteGlobal";
    case T::MuteGlobal: return "MuteGlobal";
  }
  // Reached only by a number outside the enumerators, which a cast can produce.
  return "UnmuteUser";
}

std::string_view to_string(ChatroomMemberBlockedEventType t) noexcept {
  return t == ChatroomMemberBlockedEventType::Block ? "Block" : "Unblock";
}

std::string_view to_string(ChatroomMultiClientSyncEventType t) noexcept {
  return t == ChatroomMultiClientSyncEventType::Join ? "Join" : "Quit";
}

std::string_view to_string(ChatroomMultiClientSyncQuitType t) noexcept {
  return t == ChatroomMultiClientSyncQuitType::Kick ? "Kick" : "Manual";
}

namespace {

// An unsigned 16-bit integer; a negative or too large integer is an invalid
// value, anything else an invalid type.
json::JsonResult<std::uint16_t> read_u16(const json::Value& value, std::string_view key) {
  // The widths are tried from narrow to wide, so the later reads serve only to put the number in
  // the error: 70000 or -1 is caught as a signed 64-bit value, and 9223372036854775808 only as an
  // unsigned one.
  if (auto n = value.as_integer<std::uint16_t>()) return *n;
  if (auto i = value.as_integer<std::int64_t>()) {
    return std::unexpected(json::JsonError{
        fmt::format("invalid value: integer `{}` for `{}`, expected u16", *i, key)});
  }
  if (auto u = value.as_integer<std::uint64_t>()) {
    return std::unexpected(json::JsonError{
        fmt::format("invalid value: integer `{}` for `{}`, expected u16", *u, key)});
  }
  return std::unexpected(json::type_error(value, key, "u16"));
}

// The low 16 bits of any integer, whatever its sign and width.
json::JsonResult<std::uint16_t> read_low16(const json::Value& value, std::string_view key,
                                           std::string_view expected) {
  // The cast wraps modulo 65536, so 65537 gives 1 and -1 gives 65535.
  if (auto i = value.as_integer<std::int64_t>()) return static_cast<std::uint16_t>(*i);
  if (auto u = value.as_integer<std::uint64_t>()) return static_cast<std::uint16_t>(*u);
  return std::unexpected(json::type_error(value, key, expected));
}

}  // namespace

json::JsonResult<ChatroomMemberBannedEventType> read_chatroom_member_banned_event_type(
    const json::Value& value, std::string_view key) {
  auto n = read_u16(value, key);
  if (!n) return std::unexpected(n.error());
  // Keeps the cast below within the enumerators, which run from 0 to 7 without gaps. 8 passes
  // read_u16 and is refused here, while -1 has already failed there.
  if (*n > 7) {
    return std::unexpected(json::JsonError{
        fmt::format("invalid value: {}, expected one of: 0, 1, 2, 3, 4, 5, 6, 7", *n)});
  }
  return static_cast<ChatroomMemberBannedEventType>(*n);
}

json::JsonResult<ChatroomMemberBlockedEventType> read_chatroom_member_blocked_event_type(
    const json::Value& value, std::string_view key) {
  auto n = read_u16(value, key);
  if (!n) return std::unexpected(n.error());
  if (*n > 1) {
    return std::unexpected(json::JsonError{fmt::format("invalid value: {}, expected 0 or 1", *n)});
  }
  return static_cast<ChatroomMemberBlockedEventType>(*n);
}

json::JsonResult<ChatroomMultiClientSyncEventType> read_chatroom_multi_client_sync_event_type(
    const json::Value& value, std::string_view key) {
  auto n = read_low16(value, key, "an integer");
  if (!n) return std::unexpected(n.error());
  // 1 and 65537 both give Join; 0, 2 and -1 give Quit.
  return *n == 1 ? ChatroomMultiClientSyncEventType::Join : ChatroomMultiClientSyncEventType::Quit;
}

json::JsonResult<ChatroomMultiClientSyncQuitType> read_chatroom_multi_client_sync_quit_type(
    const json::Value& value, std::string_view key) {
  // The third argument is the expectation text for the type error, so it shows up only when the
  // value is not an integer.
  auto n = read_low16(value, key, "Deserialize ChatroomMultiClientSyncQuitType error");
  if (!n) return std::unexpected(n.error());
  // 2 and 65538 give Kick; 0, 1 and 3 give Manual, so an unlisted number is not reported as an
  // error.
  return *n == 2 ? ChatroomMultiClientSyncQuitType::Kick : ChatroomMultiClientSyncQuitType::Manual;
}

}  // namespace vlim
