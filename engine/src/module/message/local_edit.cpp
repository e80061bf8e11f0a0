/*
 * The coroutines here share one path: they check the arguments and return an error at the first
 * failure, before the database is asked for anything, else they pass the arguments on and hand
 * back how the write ended. Inserts and rewrites go through the agent's for_host_call() and
 * or_thread_error; the two deletions take the login and give it to delete_message_rows with a
 * description of the rows. Parameters come by value, so they live on while the coroutine is
 * suspended, and strings are moved from only after the checks have read them.
 */
#include "engine/src/module/message/local_edit.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/dev_log.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/message/delete_local_messages.h"
#include "engine/src/module/message/send_completion.h"
#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/db_task_result.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim::message {

namespace {

constexpr std::string_view kLocalEditTarget = "vlim::module::message";

// The checks of one message to insert, before anything is stored.
Result<void> check_insert_message(const MessageBox& message) {
  // The list names the conversation types this call refuses. It differs by operation:
  // delete_local_messages passes Chatroom alone and clean_local_history_messages passes no list,
  // so a change here does not reach them.
  if (auto checked = param_checker::check_common_params(
          message.conv_type, message.target_id, message.channel_id,
          {ConversationType::UltraGroup, ConversationType::Chatroom});
      !checked) {
    return checked;
  }
  // The length counts bytes, not characters: 64 ASCII letters pass, while 22 characters of three
  // UTF-8 bytes each make 66 and are refused.
  const std::size_t sender = message.sender_id.size();
  if (sender == 0 || sender > kMaxInsertSenderIdLen) {
    common::dev_log::error(kLocalEditTarget, "invalid 'msg_box.get_sender_id()' length: {}",
                           sender);
    return std::unexpected(record_error(kLocalEditTarget, EngineError::InvalidArgumentSenderId));
  }
  return {};
}

// Id 0 passes and goes on to the database, where it is treated like any id without a row. The
// history page by id is stricter and refuses 0 as well.
Result<void> check_edited_id(std::int64_t message_id) {
  if (message_id >= 0) return {};
  common::dev_log::error(kLocalEditTarget, "invalid 'message_id': less than 0");
  return std::unexpected(record_error(kLocalEditTarget, EngineError::InvalidArgumentMessageId));
}

}  // namespace

boost::asio::awaitable<Result<void>> insert_local_messages(std::shared_ptr<EngineContext> engine,
                                                           std::vector<MessageBox> messages) {
  // Both ends are tested before the loops, so an oversized list costs no per-message work: 1 and
  // 500 messages pass, 0 and 501 are refused.
  if (messages.empty() || messages.size() > kMaxInsertMessages) {
    common::dev_log::error(kLocalEditTarget, "invalid 'msg_box_vec' length: {}", messages.size());
    co_return std::unexpected(record_error(kLocalEditTarget, EngineError::InvalidArgumentCount));
  }
  // A pass of its own ahead of the copying: when the third of five messages is bad, its error ends
  // the call with no copy made and nothing sent to the database, so the first two are not stored
  // either.
  for (const auto& message : messages) {
    if (auto checked = check_insert_message(message); !checked) co_return checked;
  }
  std::vector<MessageBox> copies;
  copies.reserve(messages.size());
  // What gets stored is the copy get_filter_db_message makes, not the host's message. The single
  // insert uses the same function, so a message takes the same form by either way.
  for (const auto& message : messages) copies.push_back(get_filter_db_message(*engine, message));
  co_return co_await or_thread_error(
      engine->db_agent().for_host_call().insert_local_messages(std::move(copies)));
}

boost::asio::awaitable<Result<MessageBox>> insert_local_message(
    std::shared_ptr<EngineContext> engine, MessageBox message) {
  if (auto checked = check_insert_message(message); !checked) {
    // The check gives a Result<void>, which does not fit this call's Result<MessageBox>, so its
    // error is wrapped anew.
    co_return std::unexpected(checked.error());
  }
  co_return co_await or_thread_error(engine->db_agent().for_host_call().insert_local_message(
      get_filter_db_message(*engine, message)));
}

boost::asio::awaitable<Result<void>> set_message_sent_status(std::shared_ptr<EngineContext> engine,
                                                             std::int64_t message_id,
                                                             SentStatus status) {
  if (auto checked = check_edited_id(message_id); !checked) co_return checked;
  co_return co_await or_thread_error(
      engine->db_agent().for_host_call().set_sent_status(message_id, status));
}

boost::asio::awaitable<Result<void>> set_message_received_status(
    std::shared_ptr<EngineContext> engine, std::int64_t message_id, ReceivedStatus status) {
  if (auto checked = check_edited_id(message_id); !checked) co_return checked;
  co_return co_await or_thread_error(
      engine->db_agent().for_host_call().set_received_status(message_id, status));
}

boost::asio::awaitable<Result<void>> set_message_content(std::shared_ptr<EngineContext> engine,
                                                         std::int64_t message_id,
                                                         std::string content,
                                                         std::string object_name,
                                                         std::string search_text) {
  if (auto checked = check_edited_id(message_id); !checked) co_return checked;
  // The order of the two checks decides the error: with both texts empty the caller gets
  // InvalidArgumentMessageContent. The search text is not checked, as an empty one is allowed.
  if (content.empty()) {
    co_return std::unexpected(
        record_error(kLocalEditTarget, EngineError::InvalidArgumentMessageContent));
  }
  if (object_name.empty()) {
    co_return std::unexpected(
        record_error(kLocalEditTarget, EngineError::InvalidArgumentObjectNameVec));
  }
  co_return co_await or_thread_error(engine->db_agent().for_host_call().set_message_content(
      message_id, std::move(content), std::move(object_name), std::move(search_text)));
}

// The extra text is passed on as given, without a check of its length or form; an empty one is
// accepted here too.
boost::asio::awaitable<Result<void>> set_message_extra(std::shared_ptr<EngineContext> engine,
                                                       std::int64_t message_id, std::string extra) {
  if (auto checked = check_edited_id(message_id); !checked) co_return checked;
  co_return co_await or_thread_error(
      engine->db_agent().for_host_call().set_message_extra(message_id, std::move(extra)));
}

boost::asio::awaitable<Result<void>> delete_local_messages(std::shared_ptr<EngineContext> engine,
                                                           ConversationType conv_type,
                                                           std::string target_id,
                                                           std::string channel_id) {
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id,
                                                        {ConversationType::Chatroom});
      !checked) {
    co_return checked;
  }
  // Awaited only after the check has passed, so a refused call ends without suspending.
  auto login = co_await engine->db_agent().login();
  auto deleted =
      co_await delete_message_rows(engine, std::move(login),
                                   sqldb::MessageRows::of_conversation(
                                       sqldb::MessageRows::Kind::Conversation, conv_type.to_i32(),
                                       std::move(target_id), std::move(channel_id)));
  // On success just the fact is reported: whatever value the deletion gives is not passed on to
  // the caller.
  if (!deleted) co_return std::unexpected(deleted.error());
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> clean_local_history_messages(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::int64_t le_send_time) {
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    co_return checked;
  }
  // Zero must stay allowed, since it stands for the whole history; only values below it are
  // refused.
  if (le_send_time < 0) {
    common::dev_log::error(kLocalEditTarget, "invalid 'le_send_time': less than 0");
    co_return std::unexpected(
        record_error(kLocalEditTarget, EngineError::InvalidArgumentTimestamp));
  }
  auto login = co_await engine->db_agent().login();
  // Differs from delete_local_messages in the kind and the added time. The bound is inclusive:
  // with 1000, a message sent at 1000 goes and one sent at 1001 stays.
  auto cleaned =
      co_await delete_message_rows(engine, std::move(login),
                                   sqldb::MessageRows::of_conversation(
                                       sqldb::MessageRows::Kind::SentUpTo, conv_type.to_i32(),
                                       std::move(target_id), std::move(channel_id), le_send_time));
  if (!cleaned) co_return std::unexpected(cleaned.error());
  co_return Result<void>{};
}

// The values fill the placeholders by position, and all five are given alike, so a swapped pair
// would still compile and put a flag under the wrong label. Keep both lists in the same order.
std::string received_status_text(const ReceivedStatus& status) {
  return fmt::format(
      "is_read={}, is_listened={}, is_download={}, is_retrieved={}, is_multiple_received={}",
      status.is_read, status.is_listened, status.is_download, status.is_retrieved,
      status.is_multiple_received);
}

}  // namespace vlim::message
