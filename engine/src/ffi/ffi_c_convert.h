#pragma once
// Conversions between the C records of vlim.h and the engine's values, each
// done once, by fixed rules for which fields are carried, what a null
// pointer means and which code a failed conversion gives.
//
// Host to engine: the record is only read; texts are read as by to_cow
// (null is absent, or "" where the engine needs a text). Only the builder
// parameters and the message record can fail; their argument errors are
// written to the developer log as argument errors.
//
// Engine to host: `to_c(value, record)` fills a zeroed record with new
// allocations (texts by to_cstring), and `release_c(record)` releases
// exactly what the filling allocated; the record itself is the caller's.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/engine_def/chatroom_event.h"
#include "engine/src/engine_def/chatroom_info.h"
#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/engine_def/connection_status.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/engine_builder_param.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_def/platform.h"
#include "engine/src/engine_def/rtc_config.h"
#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/module/public_service/public_service_info.h"
#include "engine/src/push/push_token_agent.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/vmsp/message/block_message_info.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_push_config.h"
#include "logger/src/log/log_info.h"
#include "vlim.h"

namespace vlim {
class EngineSync;
}  // namespace vlim

namespace vlim::ffi {

// A value, or the C code (a VlimEngineError value) of the failed
// conversion: the argument codes of the boundary are no engine errors.
template <class T>
using CResult = std::expected<T, std::int32_t>;

// ---- Host to engine ----

// The nine checks in order (the first failure decides, logged as an
// argument error), then the engine's parameters; empty texts pass.
[[nodiscard]] CResult<EngineBuilderParam> to_engine(const VlimEngineBuilderParam& param);

// 0 to 7 the named platforms; any other number, negative ones too, Unknown.
[[nodiscard]] Platform to_platform(std::int32_t platform) noexcept;

// 1 to 12 the named types; any other number NotSupportedYet carrying it.
[[nodiscard]] ConversationType to_conversation_type(std::int32_t number) noexcept;

// Every number becomes a valid status: the seven numbers as they are,
// others below 40 SENT, 41 to 59 READ, above 60 CANCELED.
[[nodiscard]] SentStatus to_sent_status(std::int32_t number) noexcept;

// 0 None, 1 Save, 3 Count, 16 Status; others below 3 Save, above 3 Status.
[[nodiscard]] MessageFlag to_message_flag(std::int32_t number) noexcept;

// A message record, its content built by the engine's registry through the
// blocking look-up of `engine` (so a registration queued before it is seen).
// `array_mode` (functions that take an array of messages) keeps an
// unregistered object name as an undefined content of flag Save instead of
// refusing it with MessageNotRegistered. On one of the engine's own threads
// the look-up is refused at once, and so is the conversion (with that code).
[[nodiscard]] CResult<MessageBox> to_engine(const VlimMessageBox& record, const EngineSync& engine,
                                            bool array_mode);

[[nodiscard]] PushConfig to_engine(const VlimPushConfig& config);
[[nodiscard]] ConversationIdentifier to_engine(const VlimConversationIdentifier& identifier);
[[nodiscard]] MessageType to_engine(const VlimMessageType& type);
[[nodiscard]] push_token_agent::PushTokenInfo to_engine(const VlimPushTokenInfo& token);
[[nodiscard]] SendReadReceiptResponseMessageData to_engine(
    const VlimSendReadReceiptResponseMessageData& data);
[[nodiscard]] MessageExpansionKvInfo to_engine(const VlimMessageExpansionKvInfo& entry);
[[nodiscard]] ChatroomKvInfo to_engine(const VlimChatroomKvInfo& entry);
[[nodiscard]] SendMessageOption to_engine(const VlimSendMessageOption& option);
// InvalidEnumOutOfRange for a log type outside 0 to 255, a source outside 0
// to 6 or a level outside 1 to 4: no such number becomes an engine value.
[[nodiscard]] CResult<logging::InsertLogInfo> to_engine(const VlimInsertLogInfo& info);

// ---- Engine to host ----

// The C value of a connection status; a disconnect reason the C interface
// does not know is Idle (0), after a warn record.
[[nodiscard]] std::int32_t to_c(const ConnectionStatus& status);

void to_c(MessageBox&& message, VlimMessageBox& out);
void release_c(VlimMessageBox& record);

// A new push record with all three platform records; null texts for an
// unset platform part, "" for an absent field of a set one.
[[nodiscard]] VlimPushConfig* new_c_push_config(const PushConfig& config);
void free_c_push_config(VlimPushConfig* config);

void to_c(Conversation&& conversation, VlimConversation& out);
void release_c(VlimConversation& record);
void to_c(ConversationStatusChangeItem&& item, VlimConversationStatusChangeItem& out);
void release_c(VlimConversationStatusChangeItem& record);
void to_c(TypingStatus&& status, VlimTypingStatus& out);
void release_c(VlimTypingStatus& record);
void to_c(const RecallNotificationMessage& notice, VlimRecallNotificationMessage& out);
void release_c(VlimRecallNotificationMessage& record);
void to_c(MessageBlockInfo&& info, VlimMessageBlockInfo& out);
void release_c(VlimMessageBlockInfo& record);
void to_c(ChatroomInfo&& info, VlimChatroomInfo& out);
void release_c(VlimChatroomInfo& record);
void to_c(ChatroomMemberBannedInfo&& info, VlimChatroomMemberBannedInfo& out);
void release_c(VlimChatroomMemberBannedInfo& record);
void to_c(ChatroomMemberBlockedInfo&& info, VlimChatroomMemberBlockedInfo& out);
void release_c(VlimChatroomMemberBlockedInfo& record);
void to_c(logging::LogInfo&& info, VlimLogInfo& out);
void release_c(VlimLogInfo& record);
void to_c(PublicServiceInfo&& info, VlimPublicServiceInfo& out);
void release_c(VlimPublicServiceInfo& record);
void to_c(RtcConfig&& config, VlimRtcConfig& out);
void release_c(VlimRtcConfig& record);
void to_c(ChatroomKvInfo&& entry, VlimChatroomKvInfo& out);
void release_c(VlimChatroomKvInfo& record);
void to_c(ChatroomKeyErrorInfo&& entry, VlimChatroomKeyErrorInfo& out);
void release_c(VlimChatroomKeyErrorInfo& record);
void to_c(MessageExpansionKvInfo&& entry, VlimMessageExpansionKvInfo& out);
void release_c(VlimMessageExpansionKvInfo& record);
void to_c(RtcKvInfo&& entry, VlimRtcKvInfo& out);
void release_c(VlimRtcKvInfo& record);
// A record without allocations, for the caller's stack.
[[nodiscard]] VlimChatroomJoinedInfo to_c(const ChatroomJoinedInfo& info) noexcept;
void to_c(ChatroomMemberChangeInfo&& info, VlimChatroomMemberChangeInfo& out);
void release_c(VlimChatroomMemberChangeInfo& record);
void to_c(ChatroomMultiClientSyncInfo&& info, VlimChatroomMultiClientSyncInfo& out);
void release_c(VlimChatroomMultiClientSyncInfo& record);
// Readers in the map's order; null for none (count 0).
[[nodiscard]] VlimReadReceiptUserInfo* new_c_users(
    const std::map<std::string, std::uint64_t>& users, std::int32_t& count);
void free_c_users(VlimReadReceiptUserInfo* users, std::int32_t count);
// A text array of exactly the values' count; null for none.
[[nodiscard]] char** new_c_texts(const std::vector<std::string>& values, std::int32_t& count);
void free_c_texts(char** values, std::int32_t count);

}  // namespace vlim::ffi
