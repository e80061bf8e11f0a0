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
struct MessageBlockInfo;
struct ConversationStatusChangeItem;
struct ConversationIdentifier;
struct ChatroomMemberChangeInfo;
struct ChatroomMemberBannedInfo;
struct ChatroomMemberBlockedInfo;
struct ChatroomMultiClientSyncInfo;
enum class DatabaseStatus : std::uint8_t;

// Handed with every received message to the message-received listener. A
// message that arrives alone (a realtime push) has all three at their
// defaults.
struct ReceivedInfo {
  std::int32_t left = 0;    // messages of the same batch still to come after this one
  bool has_more = false;    // the server holds further messages for a next batch
  bool is_offline = false;  // sent before the current connection was made
  bool operator==(const ReceivedInfo&) const = default;
};

}  // namespace vlim
