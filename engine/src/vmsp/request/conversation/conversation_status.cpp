#include "engine/src/vmsp/request/conversation/conversation_status.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/protobuf/conversation_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {

std::vector<ConversationStatusChangeItem> conversation_status_items(
    const pb::PbPullConversationStatusResponse& answer) {
  std::vector<ConversationStatusChangeItem> items;
  items.reserve(static_cast<std::size_t>(answer.conversation_status_vec_size()));
  for (const auto& status : answer.conversation_status_vec()) {
    ConversationStatusChange change = read_conversation_status(status);
    ConversationStatusChangeItem& item = items.emplace_back();
    item.conv_type = change.conversation_type;
    item.target_id = std::move(change.target_id);
    item.channel_id = std::move(change.channel_id);
    item.update_time = change.update_time;
    item.pin_time = change.pin_time;
    item.is_pinned = change.pinned;
    if (change.mute_level)
      item.mute_level = PushNotificationMuteLevel::from_i32(*change.mute_level);
  }
  return items;
}

PullConversationStatusRequest::PullConversationStatusRequest(std::int64_t sync_time)
    // The one field is required and always set: the encoding cannot fail.
    : body_(pb_encode(make_pull_conversation_status_body(sync_time)).value_or(PbBytes{})) {}

boost::asio::awaitable<void> PullConversationStatusRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  if (status != EngineError::Success || !engine || !body) co_return;
  auto answer =
      pb_decode<pb::PbPullConversationStatusResponse>(std::span<const std::uint8_t>(*body));
  if (!answer) co_return;

  // The changes first, then the sync time that covers them: the next pull
  // asks from that time, so a time stored past changes the store does not
  // hold would lose them for good. When the changes cannot be stored (a full
  // disk, the login ended) the time stays where it was, the next pull brings
  // them again, and neither the listener nor the changes waiting for a newer
  // time hear of them. Only in the files of the login that asked.
  auto items = conversation_status_items(*answer);
  if (!items.empty()) {
    // A database error is logged by its conversion.
    if (auto synced =
            co_await engine->db_agent().of(login()).sync_conversation_status_by_changed_items(
                items);
        !synced) {
      co_return;
    }
  }
  // A failed write is logged by the store: the changes are stored, and the
  // next pull brings them again.
  if (auto stored = co_await engine->user_store().of(login()).set_conversation_status_sync_time(
          answer->sync_time());
      !stored && stored.error() == EngineError::ConnectionClosed) {
    co_return;
  }
  if (items.empty() || of_ended_login()) co_return;
  auto listener = co_await engine->status_manager().get_conv_status_listener_lock();
  if (*listener) (**listener)(std::move(items));
}

}  // namespace vlim
