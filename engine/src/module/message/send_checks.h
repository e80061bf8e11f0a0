#pragma once
// The checks every outgoing message passes before it is completed, stored
// or published: the host's messages and the command messages the engine
// sends itself alike. They change nothing; the first rule that fails is
// written to the developer log and returned.

#include <cstddef>
#include <string>
#include <vector>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/message/utils.h"

namespace vlim {

class EngineContext;
struct MessageBox;

namespace message {

// Bounds of the expansion map: entries, key bytes, value characters.
inline constexpr std::size_t kMaxExtEntries = 20;
inline constexpr std::size_t kMaxExtKeyLen = 32;
inline constexpr std::size_t kMaxExtValueChars = 4096;
// The most bytes of a directed user id (at least one).
inline constexpr std::size_t kMaxDirectedUserIdLen = 64;
// The largest content put on the wire: voice messages may be bigger.
inline constexpr std::size_t kMaxVoiceContentLen = 0x50000;
inline constexpr std::size_t kMaxContentLen = 0x20000;

// In this order, the first failure given back: the object name (the
// message's own, else its content's) is a supported type
// (MessageNotRegistered); the conversation type is known, a System
// conversation carries only "VL:SRSMsg" and an UltraGroup no status content
// (InvalidArgumentConversationType); target id 1 to 64 bytes
// (InvalidArgumentTargetId); channel id at most 20 bytes
// (InvalidArgumentChannelId); a non-empty directed list only in a type
// with directed messages (DirectionalMessageNotSupport), each id 1 to 64
// bytes (InvalidParameterUserList); a media content has a local path or a
// URL (InvalidArgumentMediaLocalPath); an expandable message only in
// Private, Group or UltraGroup and with a valid map, any other without a
// map (MessageCantExpand, or the map's error); a burn duration of 1 or
// more only in Private (InvalidArgumentConversationType).
[[nodiscard]] Result<void> check_send_message_params(
    const EngineContext& engine, const MessageBox& message,
    const std::vector<std::string>* directed_user_ids);

// At most 20 entries; per entry, in map order: key at most 32 bytes, value
// at most 4096 characters (MessageExpansionSizeLimitExceed), key made only
// of ASCII letters, digits and "+_=-", at least one
// (InvalidParameterMessageExpansion).
[[nodiscard]] Result<void> check_send_ext_map(const TextMap& ext);

// The most bytes the message's content may have on the wire: 327680 for a
// voice message (object name "VL:VcMsg", the message's own first), else
// 131072. Exactly the bound is accepted.
[[nodiscard]] std::size_t get_max_content_len(const MessageBox& message) noexcept;

}  // namespace message
}  // namespace vlim
