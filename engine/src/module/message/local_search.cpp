/*
 * Runs searches over the messages in the local database on behalf of the host. The four searches
 * of a single conversation pass their arguments through one shared check, naming only the extra
 * parts they use. The search across conversations first tidies its lists and count, then applies
 * its own checks. In both cases the first failed check ends the coroutine before the database
 * agent is called. Arguments that pass are moved into the agent's matching call, so a check must
 * read them before that point.
 */
#include "engine/src/module/message/local_search.h"

#include <optional>
#include <string_view>
#include <utility>

#include "common/dev_log.h"
#include "common/utf8.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/message/local_history.h"
#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/db_task_result.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim::message {

namespace {

// Marks both the developer log lines and the recorded errors of these searches.
constexpr std::string_view kSearchTarget = "vlim::module::message";

// Records the error and wraps it in one step, so that a failing check can do both in its return
// statement.
Result<void> search_refused(EngineError error) {
  return std::unexpected(record_error(kSearchTarget, error));
}

// Counted in characters, shown in bytes.
Result<void> check_search_keyword(std::string_view keyword, bool may_be_empty) {
  // A keyword of 256 three-byte characters passes although it takes 768 bytes, while 257 ASCII
  // letters are refused.
  const std::size_t chars = common::utf8::scalar_count(keyword);
  if ((chars == 0 && !may_be_empty) || chars > kMaxKeywordChars) {
    common::dev_log::error(kSearchTarget, "invalid 'keyword' length: {}", keyword.size());
    return search_refused(EngineError::InvalidArgumentKeyword);
  }
  return {};
}

// What one single-conversation search checks beyond the conversation, the
// count and the start time; unset parts are not checked.
struct SearchChecks {
  // Callers fill these members with designated initializers, which C++ accepts only in declaration
  // order, so moving a member breaks the calls that name several.
  std::optional<std::int64_t> end_time;
  // Borrowed from the caller's string, which must not be moved from until the check has returned.
  std::optional<std::string_view> keyword;
  // Just the number of names; their lengths are not looked at in a single-conversation search.
  std::optional<std::size_t> object_names;
  std::optional<std::int64_t> offset;
  std::optional<std::string_view> user_id;
};

// The order of the checks is part of the result: with several bad arguments the caller gets the
// error of the first one, so a new check placed earlier can change the error a call returns.
Result<void> check_search_single(ConversationType conv_type, std::string_view target_id,
                                 std::string_view channel_id, std::uint64_t count,
                                 std::int64_t start_time, const SearchChecks& extra) {
  // This failure is handed on as the shared checker made it, without being recorded again here.
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    return checked;
  }
  // 100 passes and 101 is refused; 0 passes too. The bound also means that the callers' later cast
  // to a signed count cannot overflow.
  if (count > kMaxSearchCount) {
    common::dev_log::error(kSearchTarget, "invalid 'count': {}", count);
    return search_refused(EngineError::InvalidArgumentCount);
  }
  if (start_time < 0) {
    common::dev_log::error(kSearchTarget, "invalid 'start_time': less than 0");
    return search_refused(EngineError::InvalidArgumentTimestamp);
  }
  // Equal bounds pass, so 1000 to 1000 is a valid window. An end time of 0 has no exception here:
  // it passes with a start time of 0, but is refused with a start time of 5.
  if (extra.end_time) {
    if (*extra.end_time < 0) {
      common::dev_log::error(kSearchTarget, "invalid 'end_time': less than 0");
      return search_refused(EngineError::InvalidArgumentTimestamp);
    }
    if (*extra.end_time < start_time) return search_refused(EngineError::InvalidArgumentTimestamp);
  }
  // An empty keyword is refused here, because a single-conversation search that sets this part
  // needs something to look for.
  if (extra.keyword) {
    if (auto checked = check_search_keyword(*extra.keyword, false); !checked) return checked;
  }
  // 300 names pass and 301 are refused; an empty list has size 0 and passes.
  if (extra.object_names && *extra.object_names > kMaxSearchObjectNames) {
    return search_refused(EngineError::InvalidArgumentObjectNameVec);
  }
  if (extra.offset && *extra.offset < 0) return search_refused(EngineError::InvalidArgumentOffset);
  // Measured in bytes, unlike the keyword: 64 bytes pass, while none or 65 are refused.
  if (extra.user_id && (extra.user_id->empty() || extra.user_id->size() > kMaxSearchUserIdLen)) {
    common::dev_log::error(kSearchTarget, "invalid 'user_id' length: {}", extra.user_id->size());
    return search_refused(EngineError::InvalidParameterUserId);
  }
  return {};
}

// The first text of `texts` over `max` bytes, written as "invalid '<name>'
// length: " and failing with `error`.
Result<void> check_search_lengths(const std::vector<std::string>& texts, std::size_t max,
                                  std::string_view name, EngineError error) {
  // Stops at the first text that is too long. A text of exactly `max` bytes passes, and so does an
  // empty list.
  for (const auto& text : texts) {
    if (text.size() > max) {
      common::dev_log::error(kSearchTarget, "invalid '{}' length: {}", name, text.size());
      return search_refused(error);
    }
  }
  return {};
}

}  // namespace

boost::asio::awaitable<SearchResult> search_local_messages(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::string keyword, std::uint64_t count, std::int64_t start_time) {
  // The check finishes without suspending and keeps nothing, so the view of `keyword` is gone
  // before the string is moved below.
  if (auto checked = check_search_single(conv_type, target_id, channel_id, count, start_time,
                                         {.keyword = keyword});
      !checked) {
    co_return std::unexpected(checked.error());
  }
  // The coroutine takes its strings by value, so they live in its frame and can be moved on from
  // there.
  co_return co_await or_thread_error(engine->db_agent().for_host_call().search_local_messages(
      conv_type, std::move(target_id), std::move(channel_id), std::move(keyword),
      static_cast<std::int64_t>(count), start_time));
}

boost::asio::awaitable<SearchResult> search_local_messages_by_object_name(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::string keyword, std::vector<std::string> object_names,
    std::uint64_t count, std::int64_t start_time) {
  // The size is read here, while the vector still holds its names; it is moved away only in the
  // call below.
  if (auto checked = check_search_single(conv_type, target_id, channel_id, count, start_time,
                                         {.keyword = keyword, .object_names = object_names.size()});
      !checked) {
    co_return std::unexpected(checked.error());
  }
  co_return co_await or_thread_error(
      engine->db_agent().for_host_call().search_local_messages_by_object_name(
          conv_type, std::move(target_id), std::move(channel_id), std::move(keyword),
          std::move(object_names), static_cast<std::int64_t>(count), start_time));
}

boost::asio::awaitable<SearchResult> search_local_messages_by_time(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::string keyword, std::uint64_t count, std::int64_t start_time,
    std::int64_t end_time, std::int64_t offset) {
  // The end time is checked before the keyword and the offset after it, whatever the call looks
  // like here.
  if (auto checked =
          check_search_single(conv_type, target_id, channel_id, count, start_time,
                              {.end_time = end_time, .keyword = keyword, .offset = offset});
      !checked) {
    co_return std::unexpected(checked.error());
  }
  co_return co_await or_thread_error(
      engine->db_agent().for_host_call().search_local_messages_by_time(
          conv_type, std::move(target_id), std::move(channel_id), std::move(keyword),
          static_cast<std::int64_t>(count), start_time, end_time, offset));
}

// With no keyword set, the keyword rule is skipped, and the sender's id is what narrows the
// search.
boost::asio::awaitable<SearchResult> search_local_messages_by_user_id(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::string user_id, std::uint64_t count, std::int64_t start_time) {
  if (auto checked = check_search_single(conv_type, target_id, channel_id, count, start_time,
                                         {.user_id = user_id});
      !checked) {
    co_return std::unexpected(checked.error());
  }
  co_return co_await or_thread_error(
      engine->db_agent().for_host_call().search_local_messages_by_user_id(
          conv_type, std::move(target_id), std::move(channel_id), std::move(user_id),
          static_cast<std::int64_t>(count), start_time));
}

boost::asio::awaitable<SearchResult> search_local_messages_by_multiple_conversations(
    std::shared_ptr<EngineContext> engine, std::vector<ConversationType> conv_types,
    std::vector<std::string> target_ids, std::vector<std::string> channel_ids,
    std::vector<std::string> object_names, std::string keyword, std::uint64_t count,
    std::int64_t start_time, bool ascending) {
  // An empty text is no filter, not a filter that matches only the empty.
  target_ids = distinct_non_empty(std::move(target_ids));
  // Cleaning comes before the checks: {"", "a", "a"} is checked and searched as {"a"}, and a list
  // of empty texts alone becomes an empty list, which does not filter.
  channel_ids = distinct_non_empty(std::move(channel_ids));
  object_names = distinct_non_empty(std::move(object_names));
  // Replaced before the bound is checked, so the agent gets 100 here, whereas the
  // single-conversation searches pass a 0 on as it is.
  if (count == 0) count = kDefaultMultiSearchCount;
  // Called on the spot, so each check can return a plain result and the coroutine has one exit for
  // failures. Capturing by reference is sound because the lambda ends before the first suspension.
  const auto checked = [&]() -> Result<void> {
    if (conv_types.empty()) {
      common::dev_log::error(kSearchTarget, "invalid 'conv_type_vec': is empty");
      return search_refused(EngineError::InvalidArgumentConversationTypeVec);
    }
    // One unsupported type refuses the whole search. Repeated types are not removed, unlike
    // repeats in the other lists.
    for (const auto& type : conv_types) {
      if (type.kind() == ConversationType::NotSupportedYet) {
        common::dev_log::error(kSearchTarget, "invalid 'conv_type': is NotSupportedYet");
        return search_refused(EngineError::InvalidArgumentConversationTypeVec);
      }
    }
    // `bad` is a result, so `!bad` is the case in which a text was too long.
    if (auto bad = check_search_lengths(target_ids, param_checker::kMaxTargetIdLen, "target_id",
                                        EngineError::InvalidArgumentTargetId);
        !bad) {
      return bad;
    }
    if (auto bad = check_search_lengths(channel_ids, param_checker::kMaxChannelIdLen, "channel_id",
                                        EngineError::InvalidArgumentChannelId);
        !bad) {
      return bad;
    }
    if (auto bad = check_search_lengths(object_names, kMaxSearchObjectNameLen, "obj_name",
                                        EngineError::InvalidArgumentChannelId);
        !bad) {
      return bad;
    }
    if (start_time < 0) {
      common::dev_log::error(kSearchTarget, "invalid 'start_time': less than 0");
      return search_refused(EngineError::InvalidArgumentTimestamp);
    }
    if (count > kMaxMultiSearchCount) {
      common::dev_log::error(kSearchTarget, "invalid 'count': {}", count);
      return search_refused(EngineError::InvalidArgumentCount);
    }
    // `true` lets an empty keyword through, leaving only the upper limit of characters to check.
    return check_search_keyword(keyword, true);
  }();
  if (!checked) co_return std::unexpected(checked.error());
  co_return co_await or_thread_error(
      engine->db_agent().for_host_call().search_messages_by_multiple_conversations(
          std::move(conv_types), std::move(target_ids), std::move(channel_ids),
          std::move(object_names), std::move(keyword), static_cast<std::int64_t>(count), start_time,
          ascending));
}

}  // namespace vlim::message
