// Received read-status syncs and read receipts: each updates the read state
// stored with the messages or the conversation, then tells its host listener
// (under that listener's read guard, with copies).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/conversation/unread_status.h"
#include "engine/src/module/message/read_receipt_status.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/content/sync_read_status_message.h"
#include "engine/src/vmsp/message/conversation_scope.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

// Private to this file; named so that the neighbours of a unity batch keep
// names of their own.
namespace receipt {
namespace {

constexpr std::string_view kReceiptTarget = "vlim::vmsp::message::handle_message";

// The value of the navigation setting under which private receipts are
// handled in their second form, and group receipts of the second form are
// taken at all; and the one under which private receipts are ignored.
constexpr std::int64_t kReceiptVersionTwo = 1;
constexpr std::int64_t kReceiptsIgnored = 3;

using Awaitable = boost::asio::awaitable<Result<void>>;

Result<void> failed(EngineError error) {
  return std::unexpected(record_error(kReceiptTarget, error));
}

template <class T>
const T* content_of(const MessageBox& message) {
  return message.content.content_as<T>();
}

bool is_group_like(const MessageBox& message) {
  return message.conv_type == ConversationType::Discussion ||
         message.conv_type == ConversationType::Group;
}

ConversationIdentifier identifier_of(const MessageBox& message) {
  return ConversationIdentifier::new_(message.conv_type, message.target_id, message.channel_id);
}

// A command acts only on messages of its own conversation: one of another
// counts as not stored.
bool same_conversation(const MessageBox& stored, const MessageBox& command) {
  return is_in_conversation(stored, command.conv_type, command.target_id, command.channel_id);
}

std::optional<std::int64_t> receipt_version(const std::optional<NaviData>& navi) {
  return navi ? navi->group_read_receipt_version : std::nullopt;
}

// The user's own reading on another device: the conversation's unread state
// is cleared up to `time`, then the sync listener hears of it.
Awaitable clear_unread_and_tell(const MessageBox& message, std::shared_ptr<EngineContext> engine,
                                std::shared_ptr<UserLogin> login, std::int64_t time) {
  if (auto cleared = co_await conversation::clear_messages_unread_status_by_send_time(
          engine, message.conv_type, message.target_id, message.channel_id, time,
          std::move(login));
      !cleared) {
    co_return cleared;
  }
  co_await engine->status_manager().conversation_read_status_listener().notify(
      message.conv_type, message.target_id, message.channel_id, time);
  co_return Result<void>{};
}

// The peer's receipt: this user's sent messages are read up to its time,
// then the received listener gets a copy of the receipt.
Awaitable mark_read_by_peer_and_tell(const MessageBox& message, const ReadReceiptMessage& receipt,
                                     std::shared_ptr<EngineContext> engine,
                                     std::shared_ptr<UserLogin> login) {
  const std::int64_t time = receipt.last_message_send_time.value_or(0);
  if (auto marked = co_await message::update_message_read_receipt_status(
          engine, message.conv_type, message.target_id, message.channel_id, time,
          std::move(login));
      !marked) {
    co_return marked;
  }
  co_await engine->status_manager().read_receipt_received_listener().notify(message);
  co_return Result<void>{};
}

Awaitable handle_read_receipt_message_v1(const MessageBox& message,
                                         std::shared_ptr<EngineContext> engine,
                                         std::shared_ptr<UserLogin> login) {
  const auto* receipt = content_of<ReadReceiptMessage>(message);
  if (receipt == nullptr) co_return failed(EngineError::InvalidArgumentMessageContent);
  if (message.direction == MessageDirection::Send) {
    co_return co_await clear_unread_and_tell(message, std::move(engine), std::move(login),
                                             receipt->last_message_send_time.value_or(0));
  }
  co_return co_await mark_read_by_peer_and_tell(message, *receipt, std::move(engine),
                                                std::move(login));
}

Awaitable handle_read_receipt_message_v2(const MessageBox& message,
                                         std::shared_ptr<EngineContext> engine,
                                         std::shared_ptr<UserLogin> login) {
  // The user's own receipts say nothing in this form.
  if (message.direction == MessageDirection::Send) co_return Result<void>{};
  const auto* receipt = content_of<ReadReceiptMessage>(message);
  if (receipt == nullptr) co_return failed(EngineError::InvalidArgumentMessageContent);
  co_return co_await mark_read_by_peer_and_tell(message, *receipt, std::move(engine),
                                                std::move(login));
}

std::map<std::string, std::uint64_t> ordered(const RespondUserMap& users) {
  return {users.begin(), users.end()};
}

}  // namespace
}  // namespace receipt

boost::asio::awaitable<Result<void>> MessageHandler::handle_sync_read_status_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  // Only the user's own sync, sent from another of the user's devices, counts.
  if (message.direction == MessageDirection::Receive) co_return Result<void>{};
  const auto* sync = receipt::content_of<SyncReadStatusMessage>(message);
  if (sync == nullptr) co_return receipt::failed(EngineError::InvalidArgumentMessageContent);
  co_return co_await receipt::clear_unread_and_tell(message, std::move(engine), std::move(login),
                                                    sync->last_message_send_time);
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_read_receipt_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  const auto version = receipt::receipt_version(co_await engine->env().get_navi_data());
  if (version == receipt::kReceiptsIgnored) co_return Result<void>{};
  if (version == receipt::kReceiptVersionTwo) {
    co_return co_await receipt::handle_read_receipt_message_v2(message, std::move(engine),
                                                               std::move(login));
  }
  co_return co_await receipt::handle_read_receipt_message_v1(message, std::move(engine),
                                                             std::move(login));
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_read_receipt_request_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  if (!receipt::is_group_like(message)) co_return Result<void>{};
  auto conversation = receipt::identifier_of(message);
  const auto* request = receipt::content_of<ReadReceiptRequestV1Message>(message);
  if (request == nullptr) co_return receipt::failed(EngineError::InvalidArgumentMessageContent);

  auto stored = co_await message::get_local_message_by_uid(engine, request->message_uid, login);
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored || !receipt::same_conversation(**stored, message)) {
    co_return receipt::failed(EngineError::InvalidArgumentMessageUid);
  }

  // A new request asks every reader again; those who answered stay listed.
  ReadReceiptInfo info = (*stored)->read_receipt_info.value_or(ReadReceiptInfo{});
  info.is_read_receipt_message = true;
  info.has_respond = false;
  if (auto written = co_await engine->db_agent().of(login).update_message_read_receipt_info(
          request->message_uid, info.to_json_string());
      !written) {
    co_return written;
  }
  co_await engine->status_manager().read_receipt_request_listener().notify(std::move(conversation),
                                                                           request->message_uid);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_read_receipt_response_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  // The user's own answers, from other devices, change nothing here.
  if (message.direction == MessageDirection::Send) co_return Result<void>{};
  if (!receipt::is_group_like(message)) co_return Result<void>{};
  const auto conversation = receipt::identifier_of(message);
  const auto& responder = message.sender_id;
  const auto response_time = static_cast<std::uint64_t>(message.sent_time);
  const auto* response = receipt::content_of<ReadReceiptResponseV1Message>(message);
  if (response == nullptr) co_return receipt::failed(EngineError::InvalidArgumentMessageContent);

  const auto user_id = login ? std::optional<std::string>(login->user_id())
                             : co_await engine->db_agent().get_user_id();
  if (!user_id) co_return receipt::failed(EngineError::DatabaseNotOpened);
  const auto answered = response->get_message_set_by_user_id(*user_id);
  if (!answered) co_return receipt::failed(EngineError::InvalidArgumentMessageUid);

  for (const auto& uid : *answered) {
    auto stored = co_await message::get_local_message_by_uid(engine, uid, login);
    // The list under this user's id names messages this user sent, in this
    // conversation; anything else is not one of them.
    if (!stored || !*stored || !receipt::same_conversation(**stored, message) ||
        (*stored)->direction == MessageDirection::Receive) {
      continue;
    }
    ReadReceiptInfo info = (*stored)->read_receipt_info.value_or(ReadReceiptInfo{});
    info.is_read_receipt_message = true;
    info.respond_user_map.insert_or_assign(responder, response_time);
    // The listener hears of the answer whatever the write gave: the write
    // reports its own failure.
    (void)co_await engine->db_agent().of(login).update_message_read_receipt_info(
        uid, info.to_json_string());
    co_await engine->status_manager().read_receipt_response_listener().notify(
        conversation, uid, receipt::ordered(info.respond_user_map));
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_group_read_receipt_v2_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  if (message.conv_type != ConversationType::Group) co_return Result<void>{};
  auto conversation =
      ConversationIdentifier::new_(ConversationType::Group, message.target_id, message.channel_id);
  const auto* counts = receipt::content_of<GroupReadReceiptV2Message>(message);
  if (counts == nullptr) co_return receipt::failed(EngineError::InvalidArgumentMessageContent);

  const auto navi = co_await engine->env().get_navi_data();
  if (!navi) co_return receipt::failed(EngineError::NaviReqFailed);
  if (receipt::receipt_version(navi) != receipt::kReceiptVersionTwo) {
    co_return receipt::failed(EngineError::GroupReadReceiptVersionNotSupport);
  }

  DbOps db = engine->db_agent().of(login);
  auto stored = co_await db.get_message_by_uid(counts->msg_uid);
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored || !receipt::same_conversation(**stored, message)) co_return Result<void>{};

  ReadReceiptInfoV2 info = (*stored)->read_receipt_info_v2.value_or(ReadReceiptInfoV2{});
  info.read_count = counts->read_count;
  info.total_count = counts->total_count;
  // A closed database or a failed statement is reported by the write itself;
  // the host hears of the counts all the same.
  (void)co_await db.update_message_read_receipt_info_map(
      {{counts->msg_uid, info.to_json_string()}});
  co_await engine->status_manager().read_receipt_response_v2_listener().notify(
      std::move(conversation), counts->msg_uid, counts->read_count, counts->total_count);
  co_return Result<void>{};
}

}  // namespace vlim
