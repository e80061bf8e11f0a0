// Received recall commands: the recalled message, found by its server uid,
// becomes a recall notice or is deleted, a running download of its media
// stops, and the host's recalled listener hears of it. A recalled message
// that is not stored gets a notice stored in its place.
//
// A command acts only on a message of its own conversation, and only when it
// comes from that message's sender, from the user's own other device, or
// from an admin of a group: anything else could rewrite or delete any stored
// message.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dev_log.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/content_json.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/conversation_scope.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "logger/src/log/logger.h"

namespace vlim {

// Private to this file; named so that the neighbours of a unity batch keep
// names of their own.
namespace recall {
namespace {

constexpr std::string_view kRecallTarget = "vlim::vmsp::message::handle_message_recall";
constexpr std::string_view kRecallTag = "P-recall_msg-S";

using RecalledGuard =
    ListenerSlot<void(MessageBox, std::optional<RecallNotificationMessage>)>::ReadGuard;

void tell(const RecalledGuard& listener, MessageBox message,
          std::optional<RecallNotificationMessage> notice) {
  if (*listener) (**listener)(std::move(message), std::move(notice));
}

// Why `command` may not recall the stored message; empty when it may. A
// recall the user's other device reposted names no conversation of its own
// (type 0, no target): the one in its content counts.
std::string_view refusal(const MessageBox& stored, const MessageBox& command,
                         const RecallCommandMessage& content) {
  const bool reposted = command.conv_type.to_i32() == 0 && command.target_id.empty();
  const bool same_conversation =
      reposted
          ? is_in_conversation(stored, content.conv_type, content.target_id, content.channel_id)
          : is_in_conversation(stored, command.conv_type, command.target_id, command.channel_id);
  if (!same_conversation) return "another conversation";
  if (command.direction == MessageDirection::Send) return {};
  if (!command.sender_id.empty() && command.sender_id == stored.sender_id) return {};
  const bool group = stored.conv_type == ConversationType::Group ||
                     stored.conv_type == ConversationType::UltraGroup;
  if (content.is_admin && group) return {};
  return "not the sender";
}

RecallNotificationMessage notice_of(const MessageBox& command,
                                    const RecallCommandMessage& content) {
  RecallNotificationMessage notice;
  notice.operator_id = command.sender_id;
  notice.recall_time = content.sent_time;
  notice.is_admin = content.is_admin;
  notice.is_deleted = content.is_delete;
  return notice;
}

// The recalled message is not stored here: a notice takes its place in the
// command's conversation; a command without one (no target, or type 0) has
// nowhere to store it, and the host still hears of it.
boost::asio::awaitable<Result<void>> recall_absent(EngineContext& engine, DbOps db,
                                                   const RecalledGuard& listener,
                                                   const MessageBox& command,
                                                   const RecallCommandMessage& content) {
  RecallNotificationMessage notice = notice_of(command, content);
  notice.base_info = content.base_info;
  notice.original_object_name = command.effective_object_name();

  MessageBox message =
      MessageBox::new_(command.conv_type, command.target_id, command.channel_id,
                       into_message_content(notice, RecallNotificationMessage::get_msg_type()));
  message.message_uid = content.msg_uid;
  message.sent_time = content.sent_time;
  message.received_time = command.received_time;
  message.sender_id = command.sender_id;

  if (!command.target_id.empty() && command.conv_type.to_i32() != 0) {
    auto insert = db.insert_messages({message}, true, false);
    auto inserted = co_await std::move(insert);
    if (!inserted) co_return std::unexpected(inserted.error());
    if (inserted->size() == 1) {
      tell(listener, std::move(inserted->front()), std::move(notice));
      co_return Result<void>{};
    }
  } else if (engine.logger) {
    std::vector<nlohmann::json> values{command.target_id, command.conv_type.to_json()};
    engine.logger->error(kRecallTag,
                         logging::Logger::create_log_content("target_id|conv_type", values), 0,
                         logging::log_location());
  }
  message.set_object_name(std::string(RecallNotificationMessage::get_msg_type().object_name));
  message.change_recall_message(notice);
  tell(listener, std::move(message), std::move(notice));
  co_return Result<void>{};
}

// The stored message becomes a read recall notice, in its row and in memory.
boost::asio::awaitable<Result<void>> recall_stored(DbOps db, const RecalledGuard& listener,
                                                   const MessageBox& command,
                                                   const RecallCommandMessage& content,
                                                   MessageBox recalled) {
  const ReceivedStatus read_only{.is_read = true};
  {
    auto mark = db.set_message_read_status(recalled.message_id,
                                           static_cast<std::int16_t>(read_only.to_bits()));
    if (auto marked = co_await std::move(mark); !marked) co_return marked;
  }

  RecallNotificationMessage notice = notice_of(command, content);
  notice.original_object_name = recalled.effective_object_name();
  if (const BaseInfo* base = recalled.content.content().get_base_info()) notice.base_info = *base;
  const std::string ntf_name = RecallNotificationMessage::get_msg_type().object_name;
  if (recalled.content.msg_type().object_name == ntf_name) {
    // A notice recalled again keeps what it says about the first recall.
    const auto* earlier = recalled.content.content_as<RecallNotificationMessage>();
    if (earlier == nullptr) {
      co_return std::unexpected(
          record_error(kRecallTarget, EngineError::InvalidArgumentMessageContent));
    }
    notice.recall_content = earlier->recall_content;
    notice.original_content = earlier->original_content;
    notice.action_time = earlier->action_time;
  } else if (auto original = recalled.content.content().encode(); original) {
    notice.original_content = std::move(*original);
  } else {
    // The recall goes on without the copy: stopping here would leave the
    // recalled message visible.
    common::dev_log::warn(kRecallTarget, "recall of uid {}: content not encoded ({})",
                          recalled.message_uid, original.error().name());
  }
  auto json = notice.encode();
  if (!json) co_return std::unexpected(record_error(kRecallTarget, json.error()));
  {
    auto write = db.set_message_content(recalled.message_id, std::move(*json), ntf_name, "");
    if (auto written = co_await std::move(write); !written) co_return written;
  }

  recalled.received_status = read_only;
  recalled.push_config = command.push_config;
  recalled.set_object_name(ntf_name);
  recalled.change_recall_message(notice);
  tell(listener, std::move(recalled), std::move(notice));
  co_return Result<void>{};
}

}  // namespace
}  // namespace recall

boost::asio::awaitable<Result<void>> MessageHandler::handle_recall_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  using namespace recall;
  const auto* content = message.content.content_as<RecallCommandMessage>();
  if (content == nullptr) {
    co_return std::unexpected(
        record_error(kRecallTarget, EngineError::InvalidArgumentMessageContent));
  }
  // Held to the end: replacing the listener waits for a recall under way.
  auto listener = co_await engine->status_manager().get_message_recalled_listener_lock();

  DbOps db = engine->db_agent().of(login);
  auto lookup = db.get_message_by_uid(content->msg_uid);
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(found.error());
  if (*found) {
    if (auto why = refusal(**found, message, *content); !why.empty()) {
      common::dev_log::warn(kRecallTarget, "recall refused: uid={}, reason={}", content->msg_uid,
                            why);
      co_return Result<void>{};
    }
    if ((*found)->content.msg_type().is_media_msg) {
      // A failure (no download, nothing left behind) changes nothing here.
      co_await message::cancel_download_of(engine, login, (*found)->message_id, **found);
    }
  }

  if (content->is_delete) {
    if (!*found) co_return Result<void>{};
    auto remove = db.delete_messages_by_ids({(*found)->message_id});
    if (auto removed = co_await std::move(remove); !removed) co_return removed;
    tell(listener, std::move(**found), std::nullopt);
    co_return Result<void>{};
  }
  if (!*found) co_return co_await recall_absent(*engine, db, listener, message, *content);
  co_return co_await recall_stored(db, listener, message, *content, std::move(**found));
}

}  // namespace vlim
