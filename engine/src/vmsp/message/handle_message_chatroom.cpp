// Received chat-room member, ban, block and multi-device notices. Each
// reaches the host's listener for its kind.

#include <string>
#include <string_view>
#include <utility>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/chatroom_event.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/vmsp/message/content/chatroom/chatroom_messages.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

constexpr std::string_view kChatroomTarget = "vlim::vmsp::message::handle_message_chatroom";

template <class Content>
Result<const Content*> chatroom_content(const MessageBox& message) {
  const auto* content = message.content.content_as<Content>();
  if (content == nullptr) {
    return std::unexpected(
        record_error(kChatroomTarget, EngineError::InvalidArgumentMessageContent));
  }
  return content;
}

// The ban and block records share their fields.
template <class Info, class Content>
Info member_event_info(const MessageBox& message, const Content& content) {
  Info info;
  info.room_id = message.target_id;
  info.user_id_vec = content.user_id_vec;
  info.extra = content.extra;
  info.duration_time = content.duration_time;
  info.operate_time = content.operate_time;
  info.event_type = content.event_type;
  return info;
}

}  // namespace

boost::asio::awaitable<Result<void>> MessageHandler::handle_chatroom_member_changed_cmd_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine) {
  const auto content = chatroom_content<ChatroomMemberChangedMessage>(message);
  if (!content) co_return std::unexpected(content.error());
  if ((*content)->member_action_vec.empty()) co_return Result<void>{};
  ChatroomMemberChangeInfo info{message.target_id, (*content)->member_action_vec,
                                static_cast<std::int64_t>((*content)->member_count)};
  (void)co_await engine->status_manager().chatroom_member_changed_listener().notify(
      std::move(info));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_chatroom_member_ban_cmd_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine) {
  const auto content = chatroom_content<ChatroomMemberBannedMessage>(message);
  if (!content) co_return std::unexpected(content.error());
  // Every kind and every list is reported; the engine changes nothing of its
  // own, even when the current user is muted.
  (void)co_await engine->status_manager().chatroom_member_banned_listener().notify(
      member_event_info<ChatroomMemberBannedInfo>(message, **content));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_chatroom_member_blocked_cmd_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine) {
  const auto content = chatroom_content<ChatroomMemberBlockedMessage>(message);
  if (!content) co_return std::unexpected(content.error());
  (void)co_await engine->status_manager().chatroom_member_blocked_listener().notify(
      member_event_info<ChatroomMemberBlockedInfo>(message, **content));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_chatroom_multi_client_sync_cmd_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine) {
  const auto content = chatroom_content<ChatroomMultiClientSyncMessage>(message);
  if (!content) co_return std::unexpected(content.error());
  // Another client of the user joined or left: this one's room state stays.
  ChatroomMultiClientSyncInfo info{message.target_id, (*content)->extra,
                                   (*content)->operate_time, (*content)->event_type,
                                   (*content)->quit_type};
  (void)co_await engine->status_manager().chatroom_multi_client_sync_listener().notify(
      std::move(info));
  co_return Result<void>{};
}

}  // namespace vlim
