#include "engine/src/module/message/send_completion.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/send_row.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/snowflake.h"

namespace vlim::message {

namespace {

constexpr std::string_view kSendCompletionTarget = "vlim::module::message";

bool is_stored_kind(const MessageBox& message) {
  const MessageFlag flag = message.content.msg_type().flag;
  return flag == MessageFlag::Save || flag == MessageFlag::Count;
}

// A stored row may be rewritten by a send only when it is this user's
// message of the same conversation: any other row would have its content
// replaced by this message's.
bool may_rewrite(const MessageBox& stored, const MessageBox& message) {
  return stored.conv_type == message.conv_type && stored.target_id == message.target_id &&
         stored.channel_id == message.channel_id && stored.direction != MessageDirection::Receive;
}

// A write the store itself refused (a full disk, a content over its
// limit), rather than one that never reached it: the engine or the login
// ended, the database was closed, or its task gave no result.
bool store_refused(EngineError error) {
  switch (error) {
    case EngineError::EngineDropped:
    case EngineError::ConnectionClosed:
    case EngineError::DatabaseNotOpened:
    case EngineError::DatabaseThreadError: return false;
    default: return true;
  }
}

// The stored row `id` of the login's database, if any.
boost::asio::awaitable<Result<std::optional<MessageBox>>> stored_row(
    EngineContext& engine, const std::shared_ptr<UserLogin>& login, std::int64_t id) {
  return engine.db_agent().run_for<std::optional<MessageBox>>(
      login, [id](const DbSqlite& db) { return db.get_message_by_id(id); });
}

// What the send's row holds once a write of it has committed: `status`,
// or none when no row matched (the write changed no row: a rewrite yields
// 0, as an insert that stored nothing). Noted on the thread of the write.
template <class T>
DbSqlite::Written<T> note_row(const std::shared_ptr<SendRow>& row, std::int64_t id,
                              SentStatus status) {
  if (!row) return nullptr;
  return [row, id, status](const DbResult<T>& written) {
    if (!written) return;
    if constexpr (std::is_same_v<T, bool>) {
      if (!*written) {
        row->drop();
        return;
      }
      row->hold(id, status);
    } else {
      (void)id;  // the write yields the row's id
      if (*written >= 1) {
        row->hold(*written, status);
      } else {
        row->drop();
      }
    }
  };
}

boost::asio::awaitable<Result<void>> rewrite_stored(EngineContext& engine,
                                                    const std::shared_ptr<UserLogin>& login,
                                                    MessageBox& message,
                                                    const std::shared_ptr<SendRow>& row) {
  auto stored = co_await stored_row(engine, login, message.message_id);
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored || !may_rewrite(**stored, message)) {
    co_return std::unexpected(
        record_error(kSendCompletionTarget, EngineError::InvalidArgumentMessageId));
  }
  auto ext = message.get_ext_content_json();
  if (!ext) co_return std::unexpected(ext.error());
  DbAgent::Statement<std::int64_t> update =
      [id = message.message_id, ext_supported = message.is_ext_supported, ext = std::move(*ext),
       content = stored_content_text(message.content),
       noted = note_row<std::int64_t>(row, message.message_id, SentStatus::SENDING)](
          const DbSqlite& db) mutable {
        return db.update_message_with_id(id, SentStatus::SENDING, ext_supported, ext, content,
                                         std::move(noted));
      };
  auto updated = co_await engine.db_agent().run_for<std::int64_t>(login, std::move(update));
  if (!updated) {
    // The store could not write it (a full disk): the row stands as it was,
    // and the send tells it as it is stored (reads go on when writes fail),
    // not the host's record, which names a row that does not hold it.
    if (store_refused(updated.error())) {
      auto now = co_await stored_row(engine, login, message.message_id);
      if (now && *now && may_rewrite(**now, message)) {
        message = std::move(**now);
        if (row) row->keep(message.message_id, message.sent_status);
      }
    }
    co_return std::unexpected(updated.error());
  }
  // Deleted since it was read: the send has no row, and names none.
  if (*updated == 0) {
    co_return std::unexpected(
        record_error(kSendCompletionTarget, EngineError::InvalidArgumentMessageId));
  }
  auto read_back = co_await stored_row(engine, login, message.message_id);
  if (!read_back) co_return std::unexpected(read_back.error());
  if (*read_back) message.message_cuid = (*read_back)->message_cuid;
  co_return Result<void>{};
}

}  // namespace

boost::asio::awaitable<void> params_pre_completion(EngineContext& engine, MessageBox& message) {
  if (message.sent_time == 0) message.sent_time = engine.env().current_timestamp();
  if (message.sender_id.empty()) {
    if (auto user_id = co_await engine.db_agent().get_user_id()) {
      message.sender_id = std::move(*user_id);
    }
  }
  if (message.message_cuid == 0) {
    message.message_cuid = static_cast<std::int64_t>(Snowflake{}.next_id());
  }
  if (message.message_id < 0) message.message_id = 0;
  message.direction = MessageDirection::Send;
}

MessageBox get_filter_db_message(const EngineContext& engine, const MessageBox& message) {
  const MessageContent& source = message.content;
  MessageContent content(source.msg_type(), source.content_raw(),
                         source.content().base_clone_handler());
  MessageBox copy = MessageBox::new_(message.conv_type, message.target_id, message.channel_id,
                                     std::move(content));
  copy.message_uid = message.message_uid;
  copy.sent_status = message.sent_status;
  copy.sender_id = message.sender_id;
  copy.direction = message.direction;
  copy.received_status = message.received_status;
  copy.extra = message.extra;
  copy.is_mark_unread_count = message.is_mark_unread_count;
  copy.object_name = source.msg_type().object_name;
  copy.sent_time = message.sent_time > 0 ? message.sent_time : engine.env().current_timestamp();
  copy.message_cuid = message.message_cuid != 0 ? message.message_cuid
                                                : static_cast<std::int64_t>(Snowflake{}.next_id());
  return copy;
}

boost::asio::awaitable<Result<void>> save_message_before_send(
    EngineContext& engine, const std::shared_ptr<UserLogin>& login, MessageBox& message,
    const SendMessageOption* option, std::shared_ptr<SendRow> row) {
  message.sent_status = SentStatus::SENDING;
  if (message.message_id >= 1) co_return co_await rewrite_stored(engine, login, message, row);
  if (!is_stored_kind(message)) co_return Result<void>{};
  auto conversation = Conversation::new_with_conv_identifier(message.conv_type, message.target_id,
                                                             message.channel_id);
  conversation.last_time = message.sent_time;
  conversation.unread_count =
      message.direction == MessageDirection::Receive && message.is_mark_unread_count ? 1 : 0;
  std::optional<SendMessageOption> options;
  if (option != nullptr) options = *option;
  // Named, not a temporary of the co_await: g++ 12 destroys such a
  // temporary's captures twice.
  DbAgent::Statement<std::int64_t> insert =
      [stored = message, conversation = std::move(conversation), options = std::move(options),
       noted = note_row<std::int64_t>(row, 0, SentStatus::SENDING)](const DbSqlite& db) mutable {
        // A new message: a row of its own, whatever uid it carries (a host
        // may build it from a copy of another message's record).
        return db.insert_message_if_new(stored, conversation, options ? &*options : nullptr, false,
                                        true, std::move(noted));
      };
  auto id = co_await engine.db_agent().run_for<std::int64_t>(login, std::move(insert));
  if (!id) co_return std::unexpected(id.error());
  if (*id == 0) {
    co_return std::unexpected(record_error(kSendCompletionTarget, EngineError::MessageSavedError));
  }
  message.message_id = *id;
  if (!message.message_uid.empty()) {
    // Stored as a new row, the message did not keep a uid another message
    // holds: it goes on as its row has it.
    auto read_back = co_await stored_row(engine, login, *id);
    if (!read_back) co_return std::unexpected(read_back.error());
    if (*read_back) message.message_uid = (*read_back)->message_uid;
  }
  co_return Result<void>{};
}

boost::asio::awaitable<MessageBox> handle_send_message_fail(
    std::shared_ptr<EngineContext> engine, std::shared_ptr<UserLogin> login, MessageBox message,
    EngineError error, ResendMessageContext::FailedIn failed_in, std::shared_ptr<SendRow> row,
    EngineError* told) {
  if (error == EngineError::Success) co_return message;
  if (message.sent_status == SentStatus::SENDING) {
    const SentStatus final_status =
        error == EngineError::RequestCanceled ? SentStatus::CANCELED : SentStatus::FAILED;
    if (message.message_id < 1) {
      message.sent_status = final_status;
    } else {
      // Only this send's own row takes the status: a local id that names
      // another conversation's message, a received one or none is no
      // longer the message's, and the result must not name it. The agent
      // logs an unopened database or a failed statement; the message then
      // stays as its row holds it, SENDING, which the next open of the
      // database turns FAILED, and its caller hears that the store failed
      // (or that the engine ended), not the outcome a written mark means.
      auto written = co_await engine->db_agent().set_own_sent_status(
          login, message.conv_type, message.target_id, message.channel_id, message.message_id,
          final_status, note_row<bool>(row, message.message_id, final_status));
      if (written) {
        message.sent_status = final_status;
        if (!*written) message.message_id = 0;
      } else if (told != nullptr) {
        const bool engine_ends =
            written.error() == EngineError::EngineDropped || engine->db_agent().engine_ending();
        *told = engine_ends ? EngineError::EngineDropped : EngineError::DatabaseIOError;
      }
    }
  }
  co_await ResendMessageContext::add_failed_message_box_if_need(*engine, std::move(login), message,
                                                                failed_in);
  co_return message;
}

}  // namespace vlim::message
