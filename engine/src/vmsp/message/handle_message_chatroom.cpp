// Received chat-room member, ban, block and multi-device notices. Each
// reaches the host's listener for its kind; a block of the current user in a
// room also makes the engine leave that room.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/chatroom_event.h"
#include "engine/src/module/chatroom/chatroom_join.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/global_store.h"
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

boost::asio::awaitable<std::optional<std::string>> current_user_id(EngineContext& engine) {
  auto store = engine.global_store();
  if (!store) co_return std::nullopt;
  co_return co_await store->get_login_cache_user_id();
}

// A block leaves the room only when it names the current user (exact bytes)
// and it came to the user in that room: the same notice in any other
// conversation, or one the user's own client sent, names no room of ours.
boost::asio::awaitable<bool> blocks_current_user(EngineContext& engine, const MessageBox& message,
                                                 const ChatroomMemberBlockedMessage& content) {
  // Read for every block, before its kind is looked at.
  const auto user = co_await current_user_id(engine);
  if (content.event_type != ChatroomMemberBlockedEventType::Block) co_return false;
  if (!user || user->empty()) co_return false;
  if (std::find(content.user_id_vec.begin(), content.user_id_vec.end(), *user) ==
      content.user_id_vec.end()) {
    co_return false;
  }
  co_return message.conv_type == ConversationType::Chatroom &&
      message.direction == MessageDirection::Receive;
}

}  // namespace

boost::asio::awaitable<Result<void>> MessageHandler::handle_chatroom_member_changed_cmd_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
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
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  const auto content = chatroom_content<ChatroomMemberBannedMessage>(message);
  if (!content) co_return std::unexpected(content.error());
  // Every kind and every list is reported; the engine changes nothing of its
  // own, even when the current user is muted.
  (void)co_await engine->status_manager().chatroom_member_banned_listener().notify(
      member_event_info<ChatroomMemberBannedInfo>(message, **content));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_chatroom_member_blocked_cmd_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  const auto content = chatroom_content<ChatroomMemberBlockedMessage>(message);
  if (!content) co_return std::unexpected(content.error());
  // The quit is sent or queued before the host hears of the block; its own
  // failures end in the developer log, never in this result.
  if (co_await blocks_current_user(*engine, message, **content)) {
    co_await chatroom::quit_blocked_chatroom(engine, message.target_id);
  }
  (void)co_await engine->status_manager().chatroom_member_blocked_listener().notify(
      member_event_info<ChatroomMemberBlockedInfo>(message, **content));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_chatroom_multi_client_sync_cmd_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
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
