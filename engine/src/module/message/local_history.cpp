/*
 * Reads pages of stored history for the host: each reader checks its arguments in a fixed order,
 * which decides the error when several are bad, then moves them into one query through the agent's
 * for_host_call(). The readers differ in what anchors the page and in their limits. The page by
 * senders first cleans its list with distinct_non_empty and from then on works with the cleaned
 * list; joined_uids turns a finished page into one line of text.
 */
#include "engine/src/module/message/local_history.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/dev_log.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/db_task_result.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim::message {

namespace {
constexpr std::string_view kHistoryTarget = "vlim::module::message";
}  // namespace

// The two counts are not checked here, so a request with both 0 still reaches the database, unlike
// in the page by id.
boost::asio::awaitable<Result<Messages>> get_local_history_messages_by_time(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::vector<std::string> object_names, std::int64_t send_time,
    std::uint32_t before_count, std::uint32_t after_count) {
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    co_return std::unexpected(checked.error());
  }
  if (send_time < 0) {
    common::dev_log::error(kHistoryTarget, "invalid 'send_time': less than 0");
    co_return std::unexpected(record_error(kHistoryTarget, EngineError::InvalidArgumentTimestamp));
  }
  // 300 names pass and 301 are refused; an empty list passes too and means no filter by kind.
  if (object_names.size() > kMaxHistoryObjectNames) {
    common::dev_log::error(kHistoryTarget, "invalid 'object_name_vec.len()': {}",
                           object_names.size());
    co_return std::unexpected(
        record_error(kHistoryTarget, EngineError::InvalidArgumentObjectNameVec));
  }
  co_return co_await or_thread_error(
      engine->db_agent().for_host_call().get_history_messages_by_time(
          conv_type, std::move(target_id), std::move(channel_id), std::move(object_names),
          send_time, before_count, after_count));
}

boost::asio::awaitable<Result<Messages>> get_local_history_messages_by_senders(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::vector<std::string> sender_ids,
    std::vector<std::string> object_names, std::uint64_t count, std::int64_t start_time,
    bool ascending) {
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    co_return std::unexpected(checked.error());
  }
  if (start_time < 0) {
    common::dev_log::error(kHistoryTarget, "invalid 'start_time': less than 0");
    co_return std::unexpected(record_error(kHistoryTarget, EngineError::InvalidArgumentTimestamp));
  }
  // Replaced before the limit is tested, so 0 becomes 100 and passes, as does 100 itself, while
  // 101 is refused.
  if (count == 0) count = kDefaultSendersPageCount;
  if (count > kMaxSendersPageCount) {
    common::dev_log::error(kHistoryTarget, "invalid 'count': {}", count);
    co_return std::unexpected(record_error(kHistoryTarget, EngineError::InvalidArgumentCount));
  }
  // Cleaning comes before the emptiness check, so a list holding nothing but empty texts is
  // refused like an empty one. sender_ids is moved from here and must not be read afterwards.
  auto senders = distinct_non_empty(std::move(sender_ids));
  if (senders.empty()) {
    common::dev_log::error(kHistoryTarget, "invalid 'sender_id_vec': is empty");
    co_return std::unexpected(record_error(kHistoryTarget, EngineError::InvalidArgumentSenderId));
  }
  // Empty ids are already gone, so only the upper bound is left to test, in bytes: 64 pass, 65 do
  // not. One id that is too long refuses the whole call rather than being skipped.
  for (const auto& id : senders) {
    if (id.size() > kMaxSenderIdLen) {
      common::dev_log::error(kHistoryTarget, "invalid 'sender_id' length: {}", id.size());
      co_return std::unexpected(record_error(kHistoryTarget, EngineError::InvalidArgumentSenderId));
    }
  }
  co_return co_await or_thread_error(
      engine->db_agent().for_host_call().get_history_messages_by_senders(
          conv_type, std::move(target_id), std::move(channel_id), std::move(senders),
          std::move(object_names), count, start_time, ascending));
}

boost::asio::awaitable<Result<Messages>> get_local_history_messages_by_id(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id, std::vector<std::string> object_names, std::int64_t msg_id,
    std::uint32_t before_count, std::uint32_t after_count) {
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    co_return std::unexpected(checked.error());
  }
  // Added wide: two counts near 2^32 must not wrap to an empty page.
  if (std::uint64_t{before_count} + after_count == 0) {
    common::dev_log::error(kHistoryTarget,
                           "invalid '(before_count + after_count) as usize': less than 1");
    co_return std::unexpected(record_error(kHistoryTarget, EngineError::InvalidArgumentCount));
  }
  // Tested after the counts, so a call with both counts 0 and id 0 gets InvalidArgumentCount.
  if (msg_id < 1) {
    co_return std::unexpected(record_error(kHistoryTarget, EngineError::InvalidArgumentMessageId));
  }
  co_return co_await or_thread_error(engine->db_agent().for_host_call().get_history_messages_by_id(
      conv_type, std::move(target_id), std::move(channel_id), std::move(object_names), msg_id,
      before_count, after_count));
}

// The vector keeps the first-seen order, which the unordered set alone would lose; the set just
// answers whether a text came before. For "a", "", "b", "a" the result is "a", "b".
std::vector<std::string> distinct_non_empty(std::vector<std::string> texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& text : texts) {
    // insert copies the text into the set and reports false for a repeat. The copy leaves the text
    // whole for the move below; moving it first would record an empty text and let repeats
    // through.
    if (text.empty() || !seen.insert(text).second) continue;
    out.push_back(std::move(text));
  }
  return out;
}

std::string joined_uids(const Messages& messages) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The comma depends on the index, not on whether out is still empty, so pieces keep their
    // positions: uids "", "b" give ",b", and "a", "", "c" give "a,,c". An empty page and a single
    // message without a uid both give an empty text.
    if (i != 0) out += ',';
    out += messages[i].message_uid;
  }
  return out;
}

}  // namespace vlim::message
