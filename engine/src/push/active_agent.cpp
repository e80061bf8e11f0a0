/*
 * Reports the device to the statistics service when the ISO week of the last successful report
 * differs from the current one. post_active_device_info_if_needed reads the stored time, asks
 * is_report_due and, when a report is due, spawns report_device_info on its own executor. That
 * task builds one form body, hands request_active_device_info to the shared retry loop and stores
 * the current time after a success. The stored time is the state that links one check to the next;
 * a failed report leaves it as it was.
 */
#include "engine/src/push/active_agent.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/http_text.h"
#include "common/json/json_writer.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/push/report_rules.h"
#include "engine/src/push/request_url_handle.h"
#include "engine/src/store/global_store.h"
#include "logger/src/log/logger.h"

namespace vlim::active_agent {
namespace {

namespace http_text = common::http_text;

constexpr std::int64_t kMsPerDay = 86'400'000;
// About ±30000 years: inside what the calendar types hold.
constexpr std::int64_t kMaxDays = 10'950'000;

const report::ReportRules kDeviceRules{
    .target = kActiveAgentLogTarget,
    .failed = "report device info failed",
    .retrying = "report device token failed",
    .bad_status = EngineError::NaviReqFailed,
    .bad_code = EngineError::NaviReqFailed,
};

// One attempt of the report, run by the retry loop in report_device_info. The references point to
// objects held by that coroutine, which stays suspended, and so keeps them alive, until the loop
// ends.
asio::awaitable<Result<void>> request_active_device_info(EngineContext& engine,
                                                         const HttpClient& client,
                                                         const std::string& body) {
  HeaderMap headers{
      {"User-Agent", std::string(report::kUserAgent)},
      {"Content-Type", std::string(report::kFormContentType)},
  };
  // Looked up again in each attempt, so a retry uses whatever server the lookup gives at that
  // moment.
  const std::string server = co_await engine.engine_config().get_statistic_server(engine.env());
  // No server names no host: "https:///active.json" would be sent to a
  // host called "active.json".
  if (server.empty()) {
    // Sent through judge_answer as a request failure, so that it is logged and converted just like
    // a request that really failed.
    co_return report::judge_answer(kDeviceRules, std::unexpected(HttpError::RequestFailed));
  }
  auto answer = co_await client.post(request_url_handle::complete_request_url(server, kActivePath),
                                     std::move(headers), body);
  co_return report::judge_answer(kDeviceRules, answer);
}

}  // namespace

unsigned iso_week_of(std::int64_t ms) noexcept {
  using namespace std::chrono;
  std::int64_t day = ms / kMsPerDay;
  // Division rounds toward zero, so a negative remainder means one day too late: -1 ms gives day 0
  // and is corrected to day -1, 31 December 1969.
  if (ms % kMsPerDay < 0) --day;
  if (day < -kMaxDays || day > kMaxDays) return 0;
  const sys_days date{days{day}};
  // An ISO week belongs to the year that holds its Thursday. Friday 1 January 2021 has encoding 5
  // and moves by -1 day to 31 December 2020; that is 365 days after 1 January 2020, and 365 / 7 +
  // 1 gives week 53.
  const sys_days thursday = date + days{4 - static_cast<int>(weekday{date}.iso_encoding())};
  const year_month_day ymd{thursday};
  if (!ymd.ok()) return 0;
  const sys_days first{ymd.year() / January / 1};
  return static_cast<unsigned>((thursday - first).count() / 7 + 1);
}

bool is_report_due(std::optional<std::int64_t> stored_ms, std::int64_t now_ms) noexcept {
  // A stored time outside the calendar range has week 0, which no real week equals, so it makes a
  // report due at any ordinary `now_ms`.
  return !stored_ms || iso_week_of(*stored_ms) != iso_week_of(now_ms);
}

std::string format_device_info_body(std::string_view device_id, const EngineBuilderParam& param,
                                    std::int64_t timestamp_s, std::optional<NetworkType> network) {
  nlohmann::ordered_json info;
  info["device"] = device_id;
  info["osName"] = to_string(param.platform);
  info["osVersion"] = param.os_version;
  info["appVersion"] = param.app_version;
  info["bundleId"] = param.package_name;
  info["sdkVersion"] = param.sdk_version;
  info["network"] = network ? network_type_name(*network) : std::string_view();
  std::string body = "deviceId=";
  body += http_text::encode_form_value(device_id);
  body += "&appKey=";
  body += http_text::encode_form_value(param.app_key);
  body += "&timestamp=";
  body += std::to_string(timestamp_s);
  body += "&deviceInfo=";
  // The JSON is written out first and then encoded as a whole, so an '&' or '=' inside it cannot
  // end the form field.
  body += http_text::encode_form_value(common::json::dump(info));
  return body;
}

asio::awaitable<bool> post_active_device_info_if_needed(std::shared_ptr<EngineContext> engine) {
  auto store = engine->global_store();
  if (!store) co_return false;
  const auto stored = co_await store->get_report_active_info_cache_timestamp();
  if (!is_report_due(stored, engine->env().clock().now_ms())) co_return false;
  handle_report_device_info_on_child_thread(co_await asio::this_coro::executor, std::move(engine));
  co_return true;
}

void handle_report_device_info_on_child_thread(const asio::any_io_executor& ex,
                                               std::shared_ptr<EngineContext> engine) {
  spawn(ex, report_device_info(std::move(engine)), "report device info");
}

asio::awaitable<Result<void>> report_device_info(std::shared_ptr<EngineContext> engine) {
  const auto trace = static_cast<std::int64_t>(logging::Logger::generate_trace_id());
  const EngineConfig& config = engine->engine_config();
  const std::string server = co_await config.get_statistic_server(engine->env());
  log_fields(*engine, LogLevel::Info, "P-post_active_device_info-T", "post_url",
             {http_text::redact_url(server)}, trace);

  const std::string device_id = co_await config.get_device_id();
  const auto network = co_await engine->env().get_network_type();
  // Seconds, rounded down also before 1970; taken once for every attempt.
  std::int64_t now_ms = engine->env().clock().now_ms();
  // 1999 ms gives 1; -1 ms gives 0 - 1 = -1, where plain division would give 0.
  const std::int64_t now_s = now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0);
  const std::string body = format_device_info_body(device_id, config.builder_param, now_s, network);

  const HttpClient client = HttpClient::for_engine(config, engine->timeouts.http_report);
  EngineContext& ctx = *engine;
  // The lambda captures by reference, which holds because this coroutine awaits the loop before
  // its locals end. All attempts send the same body, timestamp included.
  auto result = co_await report::retry_attempts(
      kDeviceRules, [&]() { return request_active_device_info(ctx, client, body); });
  if (result) {
    // A failed write is logged by the store and changes nothing else: the
    // report went through, the next check only reports once more.
    if (auto store = engine->global_store()) {
      // The clock is read again here: what counts for the next check is the time of the success,
      // not the time at which the report began.
      co_await store->set_report_active_info_cache_timestamp(engine->env().clock().now_ms());
    }
  }
  log_fields(*engine, LogLevel::Info, "P-post_active_device_info-R", "post_status",
             {result ? std::string_view("Success") : result.error().name()}, trace);
  co_return result;
}

}  // namespace vlim::active_agent
