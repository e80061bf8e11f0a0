/*
 * Hashes conversation keys for use in hashed containers and builds a full conversation summary
 * from separate values.
 */
#include "engine/src/engine_def/conversation.h"

#include <functional>
#include <string_view>

namespace vlim {

// Must stay in step with the key's equality: it reads the type by number and both ids, so equal
// keys hash alike. An empty channel id is mixed in like any other.
std::size_t ConversationIdentifierHash::operator()(
    const ConversationIdentifier& id) const noexcept {
  std::size_t h = std::hash<std::int32_t>{}(id.conv_type.to_i32());
  // The shifted copies of h make the result depend on the order of the calls, so swapping target
  // id and channel id normally changes the hash.
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string_view>{}(id.target_id));
  mix(std::hash<std::string_view>{}(id.channel_id));
  return h;
}

// The parameter order differs from the field order, and many neighbours share a type, so swapped
// arguments would still compile. Strings are taken by value and moved into place.
Conversation Conversation::new_(ConversationType conv_type, std::string target_id,
                                std::string channel_id, std::string conversation_title,
                                std::string portrait_url, std::int32_t unread_count, bool is_top,
                                std::int64_t latest_received_time, std::int64_t latest_sent_time,
                                std::int64_t last_time, std::string latest_object_name,
                                std::string latest_sender_id, std::int64_t latest_msg_id,
                                std::string latest_content, std::string draft,
                                PushNotificationMuteLevel mute_level, std::int32_t mention_count,
                                std::int32_t mention_me_count) {
  Conversation c;
  c.conv_type = conv_type;
  c.target_id = std::move(target_id);
  c.channel_id = std::move(channel_id);
  c.conversation_title = std::move(conversation_title);
  c.portrait_url = std::move(portrait_url);
  c.draft = std::move(draft);
  c.latest_msg_id = latest_msg_id;
  c.latest_object_name = std::move(latest_object_name);
  c.latest_sender_id = std::move(latest_sender_id);
  c.latest_content = std::move(latest_content);
  c.latest_received_time = latest_received_time;
  c.latest_sent_time = latest_sent_time;
  c.last_time = last_time;
  c.unread_count = unread_count;
  c.mention_count = mention_count;
  c.mention_me_count = mention_me_count;
  c.is_top = is_top;
  c.mute_level = mute_level;
  return c;
}

}  // namespace vlim
