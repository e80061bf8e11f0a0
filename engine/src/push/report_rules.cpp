/*
 * Decides whether an answer of the statistics service counts as accepted, and repeats a failing
 * attempt. A report's attempt returns the verdict of judge_answer, and retry_attempts acts on that
 * result alone. The two share no state; texts and error codes come from the caller's ReportRules.
 */
#include "engine/src/push/report_rules.h"

#include <cstdint>
#include <utility>

#include "common/dev_log.h"
#include "common/json/json_reader.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim::report {

namespace dev_log = common::dev_log;

// Gives a view into `text`, which must outlive it. The cut counts bytes and may split a UTF-8
// character.
std::string_view cut_for_record(std::string_view text) noexcept {
  return text.substr(0, kMaxRecordedText);
}

Result<void> judge_answer(const ReportRules& rules,
                          const std::expected<HttpAnswer, HttpError>& answer) {
  if (!answer) {
    dev_log::error(rules.target, "{}, status: {}", rules.failed, to_string(answer.error()));
    return std::unexpected(EngineError::from(answer.error()));
  }
  if (answer->status != 200) {
    dev_log::error(rules.target, "{}, status: {}", rules.failed, answer->status);
    return std::unexpected(record_error(rules.target, rules.bad_status));
  }
  const auto body = common::json::parse(answer->text);
  if (!body) return std::unexpected(record_error(rules.target, EngineError::JsonParserFailed));
  const common::json::Value* code = nullptr;
  if (const auto* object = body->as_object()) code = object->find("code");
  // A body that is no object, or has no "code", leaves the pointer null and is refused here too.
  if (code == nullptr || code->as_integer<std::int64_t>() != 200) {
    dev_log::error(rules.target, "{}, msg: {}", rules.failed, cut_for_record(answer->text));
    return std::unexpected(record_error(rules.target, rules.bad_code));
  }
  return {};
}

asio::awaitable<Result<void>> retry_attempts(const ReportRules& rules, Attempt attempt) {
  // Starts as a success, so the loop relies on kMaxAttempts being at least 2. With 3, failures
  // raise `count` to 2, 3 and 4; the last exceeds the limit.
  Result<void> kept;
  int count = 1;
  for (;;) {
    auto result = co_await attempt();
    if (result) co_return result;
    ++count;
    if (count > kMaxAttempts) {
      dev_log::error(rules.target, "{} after {} attempts", rules.failed, kMaxAttempts);
      co_return kept;
    }
    dev_log::error(rules.target, "{}, retrying... (attempt {}/{})", rules.retrying, count,
                   kMaxAttempts);
    kept = std::move(result);
  }
}

}  // namespace vlim::report
