#include "engine/src/vmsp/request/conversation/pull_remote_conversation.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/conversation/pull_user_settings.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/module/message/delete_local_messages.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {

namespace {

// The local id of the record's latest message once stored: the new or
// rewritten row, else the row stored under its server uid; 0 when neither.
asio::awaitable<std::int64_t> store_latest_message(EngineContext& engine,
                                                   const std::shared_ptr<UserLogin>& login,
                                                   const MessageBox& message) {
  DbOps db = engine.db_agent().of(login);
  if (!co_await engine.check_msg_storable(message, login)) co_return 0;
  auto stored = co_await db.insert_or_update_message(message);
  if (stored) co_return *stored;
  // Without a uid the look-up would match any stored message that has none.
  if (message.message_uid.empty()) co_return 0;
  auto found = co_await db.get_message_by_uid(message.message_uid);
  if (found && *found) co_return (*found)->message_id;
  co_return 0;
}

// One record of the answer.
asio::awaitable<void> apply_remote_conversation(std::shared_ptr<EngineContext> engine,
                                                const std::shared_ptr<UserLogin>& login,
                                                const pb::PbRemoteConversation& record,
                                                std::int64_t now) {
  const ConversationType type = ConversationType::from_i32(record.conv_type());
  const std::string& target_id = record.target_id();
  const std::string& channel_id = record.channel_id();
  std::int64_t kept_time = 0;
  std::int64_t kept_latest_id = -1;
  DbOps db = engine->db_agent().of(login);

  if (record.has_message()) {
    MessageBox message =
        co_await MessageBox::from_pb(engine, record.message(), now, false, login.get());
    kept_time = message.sent_time;
    message.message_id = co_await store_latest_message(*engine, login, message);
    kept_latest_id = message.message_id;
    if (kept_latest_id > 0) {
      // The message may have been stored, and counted, before: the counters
      // are what the stored messages give, not one more.
      (void)co_await db.set_latest_message(type, target_id, channel_id, kept_latest_id,
                                           message.sent_time, message.object_name);
      (void)co_await message::delete_message_rows(
          engine, login,
          sqldb::MessageRows::of_conversation(sqldb::MessageRows::Kind::EmptyBefore, type.to_i32(),
                                              target_id, channel_id, kept_latest_id));
    }
  }

  auto exists = co_await db.is_conversation_exist(type, target_id, channel_id);
  if (exists && *exists) co_return;
  (void)co_await db.insert_conversation(type, target_id, channel_id, kept_time, kept_latest_id, "",
                                        0, 0, 0, 0, 0);
}

}  // namespace

PullRemoteConversationRequest::PullRemoteConversationRequest(
    const pb::PbPullRemoteConversationsRequest& body)
    // No field is required: the encoding cannot fail.
    : body_(pb_encode(body).value_or(PbBytes{})) {}

boost::asio::awaitable<void> PullRemoteConversationRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  if (!engine) co_return;
  // The list is its login's: once that has ended, nothing follows from it.
  if (of_ended_login()) co_return;
  co_await conversation::pull_user_settings(engine, true, login());
  if (status != EngineError::Success || !body) co_return;
  // Absent fields of a record count as 0 or empty.
  auto answer = pb_decode_lenient<pb::PbPullRemoteConversationsResponse>(
      std::span<const std::uint8_t>(*body));
  if (!answer) co_return;
  const std::int64_t now = engine->env().current_timestamp();
  for (const auto& record : answer->conv_vec()) {
    co_await apply_remote_conversation(engine, login(), record, now);
  }
}

}  // namespace vlim
