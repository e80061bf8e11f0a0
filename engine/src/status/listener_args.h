#pragma once
// Event records that the registry hands to host listeners. Those not declared
// by the headers below belong to areas that produce them; the registry passes
// them through unread and needs only their names.

#include <cstdint>

#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_def/rtc_config.h"
// Whole, not only named: a slot takes it inside std::optional.
#include "engine/src/vmsp/message/content/recall_message.h"

namespace vlim {

struct MessageBox;
class ConversationType;
struct ReceivedInfo;
struct MessageBlockInfo;
struct ConversationStatusChangeItem;
struct ConversationIdentifier;
struct ChatroomMemberChangeInfo;
struct ChatroomMemberBannedInfo;
struct ChatroomMemberBlockedInfo;
struct ChatroomMultiClientSyncInfo;
enum class DatabaseStatus : std::uint8_t;

}  // namespace vlim
