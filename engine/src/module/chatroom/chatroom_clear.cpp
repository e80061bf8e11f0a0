// Removal of a chat room's stored data.

#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/chatroom/chatroom.h"
#include "engine/src/module/message/delete_local_messages.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/store/db_agent.h"

namespace vlim::chatroom {

asio::awaitable<void> clear_message_and_kv(std::shared_ptr<EngineContext> engine,
                                           std::shared_ptr<UserLogin> login, std::string room_id) {
  // Every step's failure is recorded by the agent (a closed database, or the
  // converted statement error); the next step runs regardless. Once the
  // login has ended, none writes.
  DbOps db = engine->db_agent().of(login);
  std::vector<ConversationIdentifier> room{
      ConversationIdentifier::new_(ConversationType::Chatroom, room_id, "")};
  (void)co_await db.remove_conversations(std::move(room));
  (void)co_await message::delete_message_rows(
      engine, login,
      sqldb::MessageRows::of_conversation(sqldb::MessageRows::Kind::Conversation,
                                          ConversationType(ConversationType::Chatroom).to_i32(),
                                          room_id, ""));

  const auto navi = co_await engine->env().get_navi_data();
  if (!navi || !navi->chatroom_kv_storage.value_or(false)) co_return;
  // A synchronisation answer holds the lock from its test of the room to
  // its write: it writes before this removal, or finds the room changed.
  auto sync = co_await engine->chatroom_kv_sync_lock.lock();
  (void)co_await db.chatroom_clear_kv(room_id);
  (void)co_await db.chatroom_clear_kv_version(std::move(room_id));
}

}  // namespace vlim::chatroom
