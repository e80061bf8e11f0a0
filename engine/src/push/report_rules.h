#pragma once
// What the device report and the push-token report to the statistics service
// share: their fixed headers, the answer that counts as accepted, and three
// attempts back to back.

#include <expected>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/network/http/http_client.h"

namespace vlim::report {

inline constexpr std::string_view kUserAgent = "vl-core-sdk/1.0.0";
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
// Attempts of one report, one directly after the other.
inline constexpr int kMaxAttempts = 3;

// How one report names its failures.
struct ReportRules {
  std::string_view target;    // developer-log target
  std::string_view failed;    // start of the failure texts: "report device info failed"
  std::string_view retrying;  // start of the retry text: "report device token failed"
  EngineError bad_status;     // an answer whose status is not 200
  EngineError bad_code;       // a JSON answer whose "code" is not the integer 200
};

// Accepted: status 200, a body that is one JSON value, and a member "code"
// that is the integer 200. A failed request gives its HttpError's conversion,
// a body that is no JSON JsonParserFailed; each with its developer record.
[[nodiscard]] Result<void> judge_answer(const ReportRules& rules,
                                        const std::expected<HttpAnswer, HttpError>& answer);

// An answer text as a record may hold it: its first kMaxRecordedText bytes.
[[nodiscard]] std::string_view cut_for_record(std::string_view text) noexcept;

using Attempt = std::function<asio::awaitable<Result<void>>()>;

// Runs `attempt` until it succeeds, at most kMaxAttempts times. After the
// last failure the result is the error kept before it, which is the second
// attempt's: a failure is kept only when another attempt follows it.
asio::awaitable<Result<void>> retry_attempts(const ReportRules& rules, Attempt attempt);

}  // namespace vlim::report
