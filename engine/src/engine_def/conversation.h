#pragma once
// The engine's records of a conversation: its key, its no-disturb level and
// its summary as lists show it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

namespace pb {
class PbMessage;
}

class EngineContext;
struct TableConversation;
struct TableMessage;

// The key of a conversation. Equal when type (by number), target id and
// channel id are equal.
struct ConversationIdentifier {
  ConversationType conv_type = ConversationType::not_supported_yet(0);
  std::string target_id;
  std::string channel_id;  // empty for none

  [[nodiscard]] static ConversationIdentifier new_(ConversationType conv_type,
                                                   std::string target_id, std::string channel_id) {
    return {conv_type, std::move(target_id), std::move(channel_id)};
  }

  bool operator==(const ConversationIdentifier&) const = default;
};

struct ConversationIdentifierHash {
  [[nodiscard]] std::size_t operator()(const ConversationIdentifier& id) const noexcept;
};

// A no-disturb level: -1, 0, 1, 2, 4 or 5 (3 is not a level); above 0 is
// muted. Stored widened to a signed 32-bit integer.
class PushNotificationMuteLevel {
 public:
  constexpr PushNotificationMuteLevel() noexcept = default;

  // The level of that number, or none when it is not a level.
  [[nodiscard]] static constexpr std::optional<PushNotificationMuteLevel> from_i32(
      std::int32_t n) noexcept {
    if (n == -1 || n == 0 || n == 1 || n == 2 || n == 4 || n == 5) {
      return PushNotificationMuteLevel(static_cast<std::int8_t>(n));
    }
    return std::nullopt;
  }
  // A stored number: a number outside the set reads as level 0.
  [[nodiscard]] static constexpr PushNotificationMuteLevel from_stored(std::int32_t n) noexcept {
    return from_i32(n).value_or(PushNotificationMuteLevel());
  }

  [[nodiscard]] constexpr std::int8_t value() const noexcept { return value_; }
  [[nodiscard]] constexpr std::int32_t to_i32() const noexcept { return value_; }

  constexpr bool operator==(const PushNotificationMuteLevel&) const = default;

 private:
  constexpr explicit PushNotificationMuteLevel(std::int8_t v) noexcept : value_(v) {}
  std::int8_t value_ = 0;
};

// One conversation's pulled status change. Without a target id the level
// covers a whole conversation type.
struct ConversationStatusChangeItem {
  ConversationType conv_type = ConversationType::not_supported_yet(0);
  std::optional<std::string> target_id;
  std::optional<std::string> channel_id;
  std::optional<std::int64_t> update_time;
  std::optional<std::int64_t> pin_time;  // the time the pin change carried
  std::optional<bool> is_pinned;
  std::optional<PushNotificationMuteLevel> mute_level;

  bool operator==(const ConversationStatusChangeItem&) const = default;
};

// One conversation as the engine shows it: key, stored settings and
// counters, and a summary of its latest message. For a message to be stored
// the unread and mention counts carry that message's increments (0 or 1).
struct Conversation {
  ConversationType conv_type = ConversationType::not_supported_yet(0);
  std::string target_id;
  std::string channel_id;
  std::string conversation_title;
  std::string portrait_url;
  std::string draft;
  std::int64_t latest_msg_id = 0;
  std::string latest_object_name;
  std::string latest_sender_id;
  std::string latest_content;
  std::int64_t latest_received_time = 0;
  std::int64_t latest_sent_time = 0;
  std::int64_t last_time = 0;
  std::int32_t unread_count = 0;
  std::int32_t mention_count = 0;
  std::int32_t mention_me_count = 0;
  std::uint32_t query_extra = 0;
  bool is_top = false;
  PushNotificationMuteLevel mute_level;

  [[nodiscard]] static Conversation new_with_conv_identifier(ConversationType conv_type,
                                                             std::string target_id,
                                                             std::string channel_id) {
    Conversation c;
    c.conv_type = conv_type;
    c.target_id = std::move(target_id);
    c.channel_id = std::move(channel_id);
    return c;
  }

  // Every field but query_extra (0), in this order.
  [[nodiscard]] static Conversation new_(ConversationType conv_type, std::string target_id,
                                         std::string channel_id, std::string conversation_title,
                                         std::string portrait_url, std::int32_t unread_count,
                                         bool is_top, std::int64_t latest_received_time,
                                         std::int64_t latest_sent_time, std::int64_t last_time,
                                         std::string latest_object_name,
                                         std::string latest_sender_id, std::int64_t latest_msg_id,
                                         std::string latest_content, std::string draft,
                                         PushNotificationMuteLevel mute_level,
                                         std::int32_t mention_count, std::int32_t mention_me_count);

  // The conversation of a received or pulled message, with what that
  // message adds to it: one unread for a received message of a counted
  // kind, one mention for a received message that mentions the user.
  // Private and the other one-to-one types are keyed by the sender.
  // Defined with the wire bodies.
  [[nodiscard]] static Conversation from_pb(const pb::PbMessage& message,
                                            const MessageType& msg_type);

  // The conversation of a stored message row, that message as its latest;
  // last time 1 (set, but older than any real time). Defined with the user
  // database.
  [[nodiscard]] static Conversation from(const TableMessage& row);

  // A conversation row as the conversation queries give it, with the row
  // of its latest message (none: the empty default message stands in) and
  // the query's extra value. The latest message is rebuilt through the
  // engine's content types. Defined with the user database.
  [[nodiscard]] static Conversation from_db(const EngineContext& engine,
                                            const TableConversation& row,
                                            const std::optional<TableMessage>& latest_message,
                                            std::uint32_t query_extra);

  bool operator==(const Conversation&) const = default;
};

}  // namespace vlim
