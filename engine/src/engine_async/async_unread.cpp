// The unread jobs: counts and clears of the stored unread state, the
// read-status sync to the user's other devices, and the unread mentions and
// first unread message.

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/dev_log.h"
#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/engine_sync/api_log.h"
#include "engine/src/engine_sync/result_text.h"
#include "engine/src/module/message/local_history.h"
#include "engine/src/module/message/send_message.h"
#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/sync_read_status_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_content.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kConversationTarget = "vlim::module::conversation";
constexpr std::size_t kMaxConversations = 300;
constexpr std::size_t kMaxTypes = 300;
constexpr std::uint32_t kMaxMentions = 100;

// The sync goes only to the user's own devices in conversations that have
// other members.
bool group_like(ConversationType type) {
  switch (type.kind()) {
    case ConversationType::Discussion:
    case ConversationType::Group:
    case ConversationType::Chatroom:
    case ConversationType::AppPublicService:
    case ConversationType::PublicService:
    case ConversationType::UltraGroup:
    case ConversationType::RtcRoom: return true;
    default: return false;
  }
}

template <class T>
void record_count(const ApiCall& call, const Result<T>& result) {
  call.result("result",
              {result ? std::string(std::to_string(*result)) : std::string(result.error().name())});
}

Result<void> check_identifiers(const std::vector<ConversationIdentifier>& ids) {
  if (ids.empty() || ids.size() > kMaxConversations) {
    common::dev_log::error(kConversationTarget, "invalid 'conv_vec' length: {}", ids.size());
    return std::unexpected(
        record_error(kConversationTarget, EngineError::InvalidArgumentConversationIdentifierVec));
  }
  for (const auto& id : ids) {
    if (id.conv_type.kind() == ConversationType::NotSupportedYet) {
      return std::unexpected(
          record_error(kConversationTarget, EngineError::InvalidArgumentConversationType));
    }
    if (id.target_id.empty() || id.target_id.size() > param_checker::kMaxTargetIdLen) {
      return std::unexpected(
          record_error(kConversationTarget, EngineError::InvalidArgumentTargetId));
    }
    if (id.channel_id.size() > param_checker::kMaxChannelIdLen) {
      return std::unexpected(
          record_error(kConversationTarget, EngineError::InvalidArgumentChannelId));
    }
  }
  return {};
}

}  // namespace

asio::awaitable<Result<std::int64_t>> EngineAsync::get_total_unread_count(
    std::vector<ConversationIdentifier> conversations) const {
  ApiCall call(engine_, "get_total_unread_count");
  call.call("conv_count", {std::uint64_t{conversations.size()}});
  Result<std::int64_t> result;
  if (!conversations.empty()) {
    std::unordered_set<ConversationIdentifier, ConversationIdentifierHash> seen;
    std::vector<ConversationIdentifier> distinct;
    for (auto& id : conversations) {
      if (seen.insert(id).second) distinct.push_back(std::move(id));
    }
    conversations = std::move(distinct);
    if (auto checked = check_identifiers(conversations); !checked) {
      result = std::unexpected(checked.error());
      record_count(call, result);
      co_return result;
    }
  }
  result =
      co_await engine_->db_agent().for_host_call().get_total_unread_count(std::move(conversations));
  record_count(call, result);
  co_return result;
}

asio::awaitable<Result<std::int32_t>> EngineAsync::get_unread_count(ConversationType conv_type,
                                                                    std::string target_id,
                                                                    std::string channel_id) const {
  ApiCall call(engine_, "get_unread_count");
  call.call("conv_type|target_id|channel_id", {conv_type.to_string(), target_id, channel_id});
  Result<std::int32_t> result;
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    result = std::unexpected(checked.error());
  } else {
    result = co_await engine_->db_agent().for_host_call().get_unread_count(
        conv_type, std::move(target_id), std::move(channel_id));
  }
  record_count(call, result);
  co_return result;
}

asio::awaitable<Result<std::int64_t>> EngineAsync::get_unread_count_by_conversation_types(
    std::vector<ConversationType> conv_types, bool is_contain_blocked) const {
  ApiCall call(engine_, "get_unread_count_by_conversation_types");
  call.call("conv_type_count|is_contain_blocked",
            {std::uint64_t{conv_types.size()}, is_contain_blocked});
  Result<std::int64_t> result;
  bool refused = false;
  for (const auto type : conv_types) {
    if (type.kind() == ConversationType::NotSupportedYet) {
      common::dev_log::error(kConversationTarget,
                             "invalid '&conv_type_vec': contains NotSupportedYet");
      refused = true;
      break;
    }
  }
  if (!refused && (conv_types.empty() || conv_types.size() > kMaxTypes)) {
    common::dev_log::error(kConversationTarget, "invalid 'conv_type_vec' length: {}",
                           conv_types.size());
    refused = true;
  }
  if (refused) {
    result = std::unexpected(
        record_error(kConversationTarget, EngineError::InvalidArgumentConversationTypeVec));
  } else {
    result = co_await engine_->db_agent().for_host_call().get_unread_count_by_conversation_types(
        std::move(conv_types), is_contain_blocked);
  }
  record_count(call, result);
  co_return result;
}

asio::awaitable<Result<void>> EngineAsync::clear_messages_unread_status(
    ConversationType conv_type, std::string target_id, std::string channel_id) const {
  ApiCall call(engine_, "clear_messages_unread_status");
  call.call("conv_type|target_id|channel_id", {conv_type.to_string(), target_id, channel_id});
  Result<void> result = param_checker::check_common_params(conv_type, target_id, channel_id);
  if (result) {
    result = co_await engine_->db_agent().for_host_call().clear_messages_unread_status(
        conv_type, std::move(target_id), std::move(channel_id));
  }
  call.result("result", {result_text(result)});
  co_return result;
}

asio::awaitable<Result<void>> EngineAsync::clear_messages_unread_status_by_send_time(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::int64_t timestamp) const {
  ApiCall call(engine_, "clear_messages_unread_status_by_send_time");
  call.call("conv_type|target_id|channel_id|timestamp",
            {conv_type.to_string(), target_id, channel_id, timestamp});
  Result<void> result = param_checker::check_common_params(conv_type, target_id, channel_id);
  if (result && timestamp < 1) {
    result =
        std::unexpected(record_error(kConversationTarget, EngineError::InvalidArgumentTimestamp));
  }
  if (result) {
    result = co_await engine_->db_agent().for_host_call().clear_messages_unread_status_by_send_time(
        conv_type, std::move(target_id), std::move(channel_id), timestamp);
  }
  call.result("result", {result_text(result)});
  co_return result;
}

asio::awaitable<void> EngineAsync::sync_conversation_read_status(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::int64_t timestamp, UniqueFunction<void(Result<void>)> callback) const {
  ApiCall call(engine_, "sync_read_status");
  call.call("conv_type|target_id|channel_id|timestamp",
            {conv_type.to_string(), target_id, channel_id, timestamp});
  auto done = [call, callback = std::move(callback)](Result<void> result) mutable {
    call.result("result", {result_text(result)});
    callback(std::move(result));
  };
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    done(std::unexpected(checked.error()));
    co_return;
  }
  if ((co_await engine_->get_connection_status()).kind() != ConnectionStatus::Kind::Connected) {
    done(std::unexpected(record_error(kConversationTarget, EngineError::ConnectionClosed)));
    co_return;
  }
  std::optional<SendMessageOption> option;
  if (group_like(conv_type)) {
    auto user = co_await engine_->db_agent().get_user_id();
    if (!user) {
      done(std::unexpected(record_error(kConversationTarget, EngineError::DatabaseNotOpened)));
      co_return;
    }
    option.emplace();
    option->set_user_id_vec({std::move(*user)});
  }
  SyncReadStatusMessage sync;
  sync.last_message_send_time = timestamp;
  MessageBox message = MessageBox::new_(conv_type, std::move(target_id), std::move(channel_id),
                                        std::move(sync).into_message_content());
  co_await run_send_path(std::move(message), std::move(option),
                         message::outcome_callbacks(std::move(done)));
}

asio::awaitable<Result<std::vector<MessageBox>>> EngineAsync::get_unread_mentioned_messages(
    ConversationType conv_type, std::string target_id, std::string channel_id, std::uint32_t limit,
    bool ascending) const {
  ApiCall call(engine_, "get_unread_mentioned_messages");
  call.call("conv_type|target_id|channel_id|limit|order",
            {conv_type.to_string(), target_id, channel_id, std::uint64_t{limit},
             ascending ? "Ascending" : "Descending"});
  Result<std::vector<MessageBox>> result;
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    result = std::unexpected(checked.error());
  } else if (limit < 1 || limit > kMaxMentions) {
    common::dev_log::error(kConversationTarget, "invalid 'limit': {}", limit);
    result = std::unexpected(record_error(kConversationTarget, EngineError::InvalidArgumentLimit));
  } else {
    result = co_await engine_->db_agent().for_host_call().get_unread_mentioned_messages(
        conv_type, std::move(target_id), std::move(channel_id), limit, ascending);
  }
  std::string uids;
  if (result) {
    uids = message::joined_uids(*result);
  } else {
    uids = result.error().name();
  }
  call.result("count", {uids});
  co_return result;
}

asio::awaitable<Result<std::optional<MessageBox>>> EngineAsync::get_first_unread_message(
    ConversationType conv_type, std::string target_id, std::string channel_id) const {
  ApiCall call(engine_, "get_first_unread_message");
  call.call("conv_type|target_id|channel_id", {conv_type.to_string(), target_id, channel_id});
  Result<std::optional<MessageBox>> result;
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    result = std::unexpected(checked.error());
  } else {
    result = co_await engine_->db_agent().for_host_call().get_first_unread_message(
        conv_type, std::move(target_id), std::move(channel_id));
  }
  call.result("result", {result ? (*result ? "count 1" : "count 0") : result.error().name()});
  co_return result;
}

}  // namespace vlim
