#pragma once
// The host's conversation settings: pinning and muting conversations (kept
// by the server, stamped with the user's conversation-status sync time),
// reading back a stored pin flag or level, the user's daily quiet hours
// (kept by the server only) and the text draft of a conversation (kept
// locally). Each checks its arguments first, in a fixed order; a failed
// check is written to the developer log, sends and changes nothing, and is
// the result.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/quiet_hours.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class EngineContext;

namespace conversation {

// The most conversations one pin or mute may name.
inline constexpr std::size_t kMaxSettingEntries = 20;
// Quiet hours last 1 to 1439 minutes (a whole day is refused).
inline constexpr std::uint32_t kMaxQuietMinutes = 1439;

// The conversations whose stored records a pin or mute answer wrote.
using SettingCallback = UniqueFunction<void(Result<std::vector<ConversationIdentifier>>)>;
using DoneCallback = UniqueFunction<void(Result<void>)>;
using QuietHoursCallback = UniqueFunction<void(Result<std::optional<QuietHours>>)>;

// Pins or unpins `ids` on the server ("setSeAtt") and returns once the
// query is handed over; the answer stores the flags and calls `done`. A
// failed check, a link that is not Connected or an unreadable sync time
// calls `done` at once and sends nothing.
boost::asio::awaitable<void> pin_conversations(std::shared_ptr<EngineContext> engine,
                                               std::vector<ConversationIdentifier> ids,
                                               bool is_pinned, bool need_created,
                                               bool need_update_time, SettingCallback done);
// The same for the no-disturb level of `ids`; the level is passed on as
// given.
boost::asio::awaitable<void> mute_conversations(std::shared_ptr<EngineContext> engine,
                                                std::vector<ConversationIdentifier> ids,
                                                PushNotificationMuteLevel level,
                                                SettingCallback done);

// The stored pin flag of the conversation; DatabaseTargetNotFound when no
// record is stored.
boost::asio::awaitable<Result<bool>> get_local_conversation_pin_status(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id);
// The stored level of the conversation, else of its target's setting;
// DatabaseTargetNotFound when neither is stored.
boost::asio::awaitable<Result<PushNotificationMuteLevel>> get_local_conversation_mute_level(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id);

// Whether `start_time` is a time of day "h:m:s" (one or two digits each).
[[nodiscard]] bool is_quiet_start_time(std::string_view start_time);

// Sets the quiet hours ("addUnpush") from `start_time` for `minutes` at
// `level` (not 0: level 0 removes them, see unset_no_disturbing); `done`
// runs once, at once for a failed check or a link that is not Connected.
boost::asio::awaitable<void> set_no_disturbing(std::shared_ptr<EngineContext> engine,
                                               std::string start_time, std::uint32_t minutes,
                                               PushNotificationMuteLevel level, DoneCallback done);
// Removes them ("delUnpush").
boost::asio::awaitable<void> unset_no_disturbing(std::shared_ptr<EngineContext> engine,
                                                 DoneCallback done);
// Reads them ("qryUnpush"): none when none are set.
boost::asio::awaitable<void> get_no_disturbing(std::shared_ptr<EngineContext> engine,
                                               QuietHoursCallback done);

// The conversation's draft, its record created when it has none; stamped
// with the engine's server-corrected time. Any length, the empty text too.
boost::asio::awaitable<Result<void>> save_text_message_draft(std::shared_ptr<EngineContext> engine,
                                                             ConversationType conv_type,
                                                             std::string target_id,
                                                             std::string channel_id,
                                                             std::string draft);
// The stored draft; the empty text for a conversation without a record.
boost::asio::awaitable<Result<std::string>> get_text_message_draft(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id);

}  // namespace conversation
}  // namespace vlim
