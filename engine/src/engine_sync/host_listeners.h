#pragma once
// The host listeners the engine handle stores, by the event each hears. The
// records they receive are only named here, so that the handle's header
// stays light; the setters' file compiles them whole.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

class ConnectionStatus;
class ConversationType;
class RecallNotificationMessage;
class ChatroomStatus;
class TextReply;
struct RtcConfig;
struct RtcKvInfo;
struct MessageBox;
struct MessageBlockInfo;
struct MessageExpansionKvInfo;
struct ReceivedInfo;
struct TypingStatus;
struct ConversationIdentifier;
struct ConversationStatusChangeItem;
struct ChatroomKvInfo;
struct ChatroomMemberChangeInfo;
struct ChatroomMemberBannedInfo;
struct ChatroomMemberBlockedInfo;
struct ChatroomMultiClientSyncInfo;
enum class DatabaseStatus : std::uint8_t;

namespace host_listener {

// Core events.
using ConnectionStatusChanged = std::function<void(ConnectionStatus)>;
using DatabaseStatusChanged = std::function<void(DatabaseStatus)>;
// Conversation type, target id, channel id, the users typing there.
using TypingStatusChanged =
    std::function<void(ConversationType, std::string, std::string, std::vector<TypingStatus>)>;
using RtcKvSignaling = std::function<void(std::vector<RtcKvInfo>)>;
using VoipCallInfo = std::function<void(RtcConfig)>;
// Outcome, room id, cancel id, version.
using RtcHeartbeatSendResult =
    std::function<void(EngineError, std::string, std::int64_t, std::int64_t)>;
using RtcRoomEvent = std::function<void(std::vector<std::uint8_t>)>;
// Room id, cancel id.
using RtcHeartbeatSend = std::function<void(std::string, std::int64_t)>;
// 1 for a publish handed to the connection, 2 for a query.
using CmpSend = std::function<void(std::int32_t)>;

// Message events.
using MessageReceived = std::function<void(MessageBox, ReceivedInfo)>;
using OfflineMessageSyncCompleted = std::function<void()>;
using MessageRecalled = std::function<void(MessageBox, std::optional<RecallNotificationMessage>)>;
using MessageBlocked = std::function<void(MessageBlockInfo)>;
using MessageExpansionUpdate = std::function<void(std::vector<MessageExpansionKvInfo>, MessageBox)>;
using MessageExpansionRemove = std::function<void(std::vector<std::string>, MessageBox)>;
using ReadReceiptReceived = std::function<void(MessageBox)>;
// Conversation, message uid.
using ReadReceiptRequest = std::function<void(ConversationIdentifier, std::string)>;
// Conversation, message uid, read time per user.
using ReadReceiptResponse =
    std::function<void(ConversationIdentifier, std::string, std::map<std::string, std::uint64_t>)>;
// Conversation, message uid, read count, member count.
using ReadReceiptResponseV2 =
    std::function<void(ConversationIdentifier, std::string, std::uint32_t, std::uint32_t)>;
// The message and its remaining seconds.
using MessageDestructing = std::function<void(MessageBox, std::int32_t)>;
using MessageDestructionStop = std::function<void(MessageBox)>;
// Object name, content JSON, the reply that takes the searchable words.
using MessageSearchableWords = std::function<void(std::string, std::string, TextReply)>;
// Width, height, the video's path, the reply that takes the compressed path.
using SightCompress = std::function<void(std::uint32_t, std::uint32_t, std::string, TextReply)>;

// Conversation and chat-room events.
using ConversationStatus = std::function<void(std::vector<ConversationStatusChangeItem>)>;
// Conversation type, target id, channel id, read time (ms).
using SyncConversationReadStatus =
    std::function<void(ConversationType, std::string, std::string, std::int64_t)>;
using ChatroomStatusChanged = std::function<void(std::string, ChatroomStatus)>;
using ChatroomKvSync = std::function<void(std::string)>;
using ChatroomKvChanged = std::function<void(std::string, std::vector<ChatroomKvInfo>)>;
using ChatroomKvDelete = std::function<void(std::string, std::vector<ChatroomKvInfo>)>;
using ChatroomMemberChanged = std::function<void(ChatroomMemberChangeInfo)>;
using ChatroomMemberBanned = std::function<void(ChatroomMemberBannedInfo)>;
using ChatroomMemberBlocked = std::function<void(ChatroomMemberBlockedInfo)>;
using ChatroomMultiClientSync = std::function<void(ChatroomMultiClientSyncInfo)>;

}  // namespace host_listener

}  // namespace vlim
