#pragma once
// The join status of one chat room. It changes only through
// ChatroomStatus::trans_to, applied under the chat-room map's lock.

#include <fmt/format.h>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

// The result of a successful join, the payload of Joined.
struct ChatroomJoinedInfo {
  std::int64_t create_time = 0;  // ms
  std::int32_t member_count = 0;
  bool ban_flag_0 = false;      // bit value 1 of the answer's ban_state
  bool ban_flag_1 = false;      // bit value 2
  bool ban_flag_2 = false;      // bit value 4
  bool whitelist_flag = false;  // bit value 1 of the answer's whitelist_state

  // From the join answer's fields (absent ones as 0); other bits are ignored.
  [[nodiscard]] static ChatroomJoinedInfo from_answer(std::int64_t create_time,
                                                      std::int32_t member_count,
                                                      std::int32_t ban_state,
                                                      std::int32_t whitelist_state) noexcept {
    return {create_time,          member_count,         (ban_state & 1) != 0,
            (ban_state & 2) != 0, (ban_state & 4) != 0, (whitelist_state & 1) != 0};
  }

  constexpr bool operator==(const ChatroomJoinedInfo&) const noexcept = default;
};

class ChatroomStatus {
 public:
  // The numbers are the statuses' tags.
  enum class Kind : std::uint16_t {
    Idle = 0,
    Joining = 1,
    Joined = 2,
    JoinFailed = 3,
    Leaving = 4,
    Left = 5,
    LeaveFailed = 6,
    Destroy = 7,
  };

  // A new room's status.
  constexpr ChatroomStatus() noexcept = default;

  static constexpr ChatroomStatus idle() noexcept { return ChatroomStatus(Kind::Idle); }
  static constexpr ChatroomStatus joining() noexcept { return ChatroomStatus(Kind::Joining); }
  static constexpr ChatroomStatus joined(ChatroomJoinedInfo info) noexcept {
    ChatroomStatus s(Kind::Joined);
    s.joined_info_ = info;
    return s;
  }
  static constexpr ChatroomStatus join_failed(EngineError error) noexcept {
    ChatroomStatus s(Kind::JoinFailed);
    s.error_ = error;
    return s;
  }
  static constexpr ChatroomStatus leaving() noexcept { return ChatroomStatus(Kind::Leaving); }
  static constexpr ChatroomStatus left() noexcept { return ChatroomStatus(Kind::Left); }
  static constexpr ChatroomStatus leave_failed(EngineError error) noexcept {
    ChatroomStatus s(Kind::LeaveFailed);
    s.error_ = error;
    return s;
  }
  // destroy_kind 0: the room ended without an event type; 3: with one.
  static constexpr ChatroomStatus destroy(std::uint8_t destroy_kind) noexcept {
    ChatroomStatus s(Kind::Destroy);
    s.destroy_kind_ = destroy_kind;
    return s;
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // Payloads; none for the other kinds.
  [[nodiscard]] constexpr std::optional<ChatroomJoinedInfo> joined_info() const noexcept {
    if (kind_ != Kind::Joined) return std::nullopt;
    return joined_info_;
  }
  [[nodiscard]] constexpr std::optional<EngineError> error() const noexcept {
    if (kind_ != Kind::JoinFailed && kind_ != Kind::LeaveFailed) return std::nullopt;
    return error_;
  }
  [[nodiscard]] constexpr std::optional<std::uint8_t> destroy_kind() const noexcept {
    if (kind_ != Kind::Destroy) return std::nullopt;
    return destroy_kind_;
  }

  // Replaces the whole value (payload included) when the change is allowed
  // and returns true; a refused change leaves the status as it was, without a
  // record, and returns false so that it is never reported.
  [[nodiscard]] bool trans_to(const ChatroomStatus& requested) noexcept;

  // Whether the table allows going from `from` to `to`; payloads play no part.
  [[nodiscard]] static bool allowed(Kind from, Kind to) noexcept;

  // Display form: the kind name, the payload never printed.
  [[nodiscard]] std::string_view name() const noexcept;

  constexpr bool operator==(const ChatroomStatus&) const noexcept = default;
  friend std::ostream& operator<<(std::ostream& os, const ChatroomStatus& s) {
    return os << s.name();
  }

 private:
  explicit constexpr ChatroomStatus(Kind kind) noexcept : kind_(kind) {}

  Kind kind_ = Kind::Idle;
  // Unused payloads keep their defaults so that equality compares only what
  // the kind carries.
  ChatroomJoinedInfo joined_info_{};
  EngineError error_ = EngineError::Success;
  std::uint8_t destroy_kind_ = 0;
};

}  // namespace vlim

template <>
struct fmt::formatter<vlim::ChatroomStatus> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vlim::ChatroomStatus& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.name(), ctx);
  }
};
