/*
 * Checks the host's arguments for reads and removals of stored conversations, then passes the work
 * on. The reads await the database agent and turn its rows into Conversation values; clearing by
 * type goes to message::delete_message_rows with the login open at that point. Removal on the
 * server is different: it needs a Connected link, hands over a query and reports through its
 * callback instead of a return value. The checks come before the first wait, and arguments are
 * moved from only after the last check that reads them.
 */
#include "engine/src/module/conversation/conversation_lists.h"

#include <algorithm>
#include <utility>

#include "common/dev_log.h"
#include "common/utf8.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/conversation/conversations_from_table.h"
#include "engine/src/module/message/cancel_download.h"
#include "engine/src/module/message/delete_local_messages.h"
#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/package/query.h"

namespace vlim::conversation {

namespace {

constexpr std::string_view kListsTarget = "vlim::module::conversation";

// Writes the error record and wraps the error in one step. T cannot be deduced from the argument,
// so each caller names the value type of its own Result.
template <class T>
Result<T> refused(EngineError error) {
  return std::unexpected(record_error(kListsTarget, error));
}

// Gives false for an empty list, so callers need their own length check to catch that case.
bool has_unknown_type(const std::vector<ConversationType>& types) {
  return std::ranges::any_of(
      types, [](ConversationType t) { return t.kind() == ConversationType::NotSupportedYet; });
}

// The checks of one conversation to remove, in their order.
Result<void> check_removal(const ConversationIdentifier& id) {
  // The general check comes first: an UltraGroup entry that also fails it reports that error, not
  // the one for its type.
  if (auto checked = param_checker::check_common_params(id.conv_type, id.target_id, id.channel_id);
      !checked) {
    return checked;
  }
  if (id.conv_type == ConversationType::UltraGroup) {
    return refused<void>(EngineError::InvalidArgumentConversationType);
  }
  return {};
}

}  // namespace

// Three outcomes reach the caller: an error for a failed check or read, an empty optional when the
// key has no row, or the conversation.
boost::asio::awaitable<Result<std::optional<Conversation>>> get_local_conversation(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id) {
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    co_return std::unexpected(checked.error());
  }
  auto row = co_await engine->db_agent().for_host_call().get_conversation(
      conv_type, std::move(target_id), std::move(channel_id));
  if (!row) co_return std::unexpected(row.error());
  // The outer Result holds a success here; only the inner optional says that nothing is stored.
  if (!*row) co_return std::optional<Conversation>{};
  // The 0 stands where search_local_conversations passes its match count, as no search took place
  // here.
  co_return Conversation::from_db(*engine, (*row)->conversation, (*row)->latest_message, 0);
}

boost::asio::awaitable<Result<Conversations>> get_local_conversations_by_types(
    std::shared_ptr<EngineContext> engine, std::vector<ConversationType> conv_types,
    std::optional<std::string> channel_id, bool top_priority, std::optional<std::int64_t> timestamp,
    std::optional<std::uint64_t> count, std::optional<bool> is_pinned,
    std::vector<PushNotificationMuteLevel> levels) {
  // The entries are looked at before the length, so an unknown type wins.
  if (has_unknown_type(conv_types)) {
    common::dev_log::error(kListsTarget, "invalid 'conv_type_vec': contains NotSupportedYet");
    co_return refused<Conversations>(EngineError::InvalidArgumentConversationType);
  }
  // Tested before the list length: an overlong channel id together with an empty type list gives
  // InvalidArgumentChannelId. An absent channel id skips the test, and an empty one passes it.
  if (channel_id && channel_id->size() > param_checker::kMaxChannelIdLen) {
    co_return refused<Conversations>(EngineError::InvalidArgumentChannelId);
  }
  // From 1 to 100 entries pass. Duplicates are neither removed nor refused, and each counts
  // towards the limit.
  if (conv_types.empty() || conv_types.size() > kMaxListTypes) {
    common::dev_log::error(kListsTarget, "invalid 'conv_type_vec' length: {}", conv_types.size());
    co_return refused<Conversations>(EngineError::InvalidArgumentConversationTypeVec);
  }
  if (levels.size() > kMaxMuteLevels) {
    common::dev_log::error(kListsTarget, "invalid 'mute_level_vec' length: {}", levels.size());
    co_return refused<Conversations>(EngineError::InvalidArgumentPushNotificationMuteLevelVec);
  }
  // Only negative times are refused; 0 and an absent value go on to the store as they are.
  if (timestamp && *timestamp < 0) {
    co_return refused<Conversations>(EngineError::InvalidArgumentTimestamp);
  }
  if (count && *count > kMaxPageSize) {
    co_return refused<Conversations>(EngineError::InvalidArgumentCount);
  }
  // The cast cannot overflow, as `count` is at most 1000 by now. Without a count the limit stays
  // empty, which is distinct from a limit of 0.
  std::optional<std::int64_t> limit;
  if (count) limit = static_cast<std::int64_t>(*count);
  auto rows = co_await engine->db_agent().for_host_call().get_conversations_by_types(
      std::move(conv_types), std::move(channel_id), top_priority, timestamp, limit, is_pinned,
      std::move(levels));
  if (!rows) co_return std::unexpected(rows.error());
  co_return conversations_from_table(*engine, std::move(*rows));
}

boost::asio::awaitable<Result<Conversations>> get_local_unread_conversation(
    std::shared_ptr<EngineContext> engine, std::vector<ConversationType> conv_types) {
  // The same fault gives InvalidArgumentConversationType in get_local_conversations_by_types, but
  // the list's own error here.
  if (has_unknown_type(conv_types)) {
    common::dev_log::error(kListsTarget, "invalid 'conv_type_vec': contains NotSupportedYet");
    co_return refused<Conversations>(EngineError::InvalidArgumentConversationTypeVec);
  }
  if (conv_types.empty() || conv_types.size() > kMaxListTypes) {
    common::dev_log::error(kListsTarget, "invalid 'conv_type_vec' length: {}", conv_types.size());
    co_return refused<Conversations>(EngineError::InvalidArgumentConversationTypeVec);
  }
  // One type outside these three refuses the whole call, it is not filtered out: Private with
  // UltraGroup fails although Private alone would pass. The length check has to come earlier,
  // because all_of is true for an empty list.
  const bool only_counted = std::ranges::all_of(conv_types, [](ConversationType t) {
    return t == ConversationType::Private || t == ConversationType::Group ||
           t == ConversationType::System;
  });
  if (!only_counted)
    co_return refused<Conversations>(EngineError::InvalidArgumentConversationTypeVec);
  auto rows = co_await engine->db_agent().for_host_call().get_local_unread_conversation(
      std::move(conv_types));
  if (!rows) co_return std::unexpected(rows.error());
  co_return conversations_from_table(*engine, std::move(*rows));
}

boost::asio::awaitable<Result<std::uint64_t>> clear_local_conversations(
    std::shared_ptr<EngineContext> engine, std::vector<ConversationType> conv_types) {
  if (has_unknown_type(conv_types)) {
    common::dev_log::error(kListsTarget, "invalid 'conv_type_vec': contains NotSupportedYet");
    co_return refused<std::uint64_t>(EngineError::InvalidArgumentConversationTypeVec);
  }
  if (conv_types.empty() || conv_types.size() > kMaxClearTypes) {
    common::dev_log::error(kListsTarget, "invalid 'conv_type_vec' length: {}", conv_types.size());
    co_return refused<std::uint64_t>(EngineError::InvalidArgumentCount);
  }
  // A single UltraGroup entry refuses the whole call before anything is deleted, even if the other
  // types could be cleared.
  if (std::ranges::find(conv_types, ConversationType(ConversationType::UltraGroup)) !=
      conv_types.end()) {
    co_return refused<std::uint64_t>(EngineError::InvalidArgumentConversationType);
  }
  // Taken after the checks and handed on with the request, so the deletion is given this login
  // explicitly.
  auto login = co_await engine->db_agent().login();
  std::vector<std::int32_t> numbers;
  // The row selection holds plain numbers, so each type is converted; order and duplicates are
  // kept.
  for (const auto& type : conv_types) numbers.push_back(type.to_i32());
  co_return co_await message::delete_message_rows(
      engine, std::move(login),
      {.kind = sqldb::MessageRows::Kind::Types, .types = std::move(numbers)});
}

boost::asio::awaitable<void> remove_conversations(std::shared_ptr<EngineContext> engine,
                                                  std::vector<ConversationIdentifier> ids,
                                                  RemovalCallback done) {
  // The callback gets the error before the coroutine returns. Each refusal below also calls `done`
  // once and leaves at once, so it cannot be called again further down.
  if (ids.empty() || ids.size() > kMaxRemovals) {
    common::dev_log::error(kListsTarget, "invalid 'conv_vec' length: {}", ids.size());
    done(refused<std::uint64_t>(EngineError::InvalidArgumentCount));
    co_return;
  }
  // The whole list is checked before the query is built: with a bad third entry, the first two are
  // not sent either. The first failing entry decides the error.
  for (const auto& id : ids) {
    if (auto checked = check_removal(id); !checked) {
      done(std::unexpected(checked.error()));
      co_return;
    }
  }
  // Asked only after the arguments passed, so a bad list gives its own error whether or not there
  // is a link.
  if ((co_await engine->get_connection_status()).kind() != ConnectionStatus::Kind::Connected) {
    done(refused<std::uint64_t>(EngineError::ConnectionClosed));
    co_return;
  }
  // From here on `done` belongs to the request; this function must not call it any more.
  co_await engine->send_query(
      engine->request_builder.build_batch_delete_conversation(std::move(ids), std::move(done)));
}

boost::asio::awaitable<Result<Conversations>> search_local_conversations(
    std::shared_ptr<EngineContext> engine, std::vector<ConversationType> conv_types,
    std::string channel_id, std::vector<std::string> object_names, std::string keyword) {
  if (has_unknown_type(conv_types)) {
    common::dev_log::error(kListsTarget, "invalid '&conv_type_vec': contains NotSupportedYet");
    co_return refused<Conversations>(EngineError::InvalidArgumentConversationTypeVec);
  }
  if (conv_types.empty() || conv_types.size() > kMaxClearTypes) {
    common::dev_log::error(kListsTarget, "invalid 'conv_type_vec' length: {}", conv_types.size());
    co_return refused<Conversations>(EngineError::InvalidArgumentCount);
  }
  if (channel_id.size() > param_checker::kMaxChannelIdLen) {
    common::dev_log::error(kListsTarget, "invalid 'channel_id' length: {}", channel_id.size());
    co_return refused<Conversations>(EngineError::InvalidArgumentChannelId);
  }
  // Characters, not bytes; text that is not UTF-8 is measured by its valid
  // prefix and its bytes, so it cannot slip under the limit.
  const std::size_t valid = common::utf8::valid_prefix(keyword);
  // Each valid character counts once, each byte from the first invalid one on counts singly. Two
  // bytes of "é", one invalid byte and another "é" make 5 bytes with a valid prefix of 2, so the
  // sum is 1 + 3 = 4.
  const std::size_t scalars =
      common::utf8::scalar_count(std::string_view(keyword).substr(0, valid)) +
      (keyword.size() - valid);
  // The limit applies to the count above, while the log line gives the size in bytes: 200
  // characters of three bytes pass although they take 600 bytes.
  if (keyword.empty() || scalars > kMaxKeywordScalars) {
    common::dev_log::error(kListsTarget, "invalid 'keyword' length: {}", keyword.size());
    co_return refused<Conversations>(EngineError::InvalidArgumentKeyword);
  }
  if (object_names.size() > kMaxObjectNames) {
    co_return refused<Conversations>(EngineError::InvalidArgumentObjectNameVec);
  }
  auto found = co_await engine->db_agent().for_host_call().search_local_conversations(
      std::move(keyword), std::move(conv_types), std::move(object_names), std::move(channel_id));
  if (!found) co_return std::unexpected(found.error());
  Conversations out;
  out.reserve(found->size());
  // Keeps the order in which the store returned the matches. Each conversation shows its matching
  // message instead of its newest one.
  for (const auto& match : *found) {
    out.push_back(
        Conversation::from_db(*engine, match.conversation, match.latest_match, match.match_count));
  }
  co_return out;
}

}  // namespace vlim::conversation
