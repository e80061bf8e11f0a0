/*
 * Fetches navigation data and keeps it for the account that asked. fetch_navi races a cancel
 * signal against keep_request_navi, which waits, runs one attempt through request_navi_once and
 * decides whether to stop or go round again. A usable answer goes to adopt, which puts it into the
 * engine's environment first and then into the global store through save_navi_cache. The cancel
 * sender lives in the engine's ConnectContext, which is how a later call can end an earlier one.
 */
#include "engine/src/navi/navi_agent.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/deferred.hpp>

#include "common/dev_log.h"
#include "common/http_text.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/race.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/message/error_record.h"
#include "logger/src/log/logger.h"

namespace vlim {
namespace {

namespace dev_log = common::dev_log;

// Logs the headers and the redacted, comma-joined URLs. The body, which carries the login token,
// is not passed in and so stays out of the log.
void record_request(const EngineContext& engine, const HeaderMap& headers,
                    const std::vector<std::string>& urls) {
  if (!engine.logger) return;
  nlohmann::json header = nlohmann::json::object();
  for (const auto& [name, value] : headers) header[name] = value;
  std::string joined;
  for (const auto& url : urls) {
    if (!joined.empty()) joined += ',';
    joined += common::http_text::redact_url(url);
  }
  engine.logger->debug("P-connect_navi-S",
                       logging::Logger::create_log_content("header|navi_url",
                                                           {std::move(header), std::move(joined)}),
                       0, logging::log_location());
}

// Makes `data` the engine's navigation data and caches it, when the account
// that asked is still the current one; otherwise nothing changes. A cache
// that cannot be written (a full disk) keeps the answer in memory, and the
// file takes it with its next write: the connect goes on.
asio::awaitable<Result<NaviData>> adopt(std::shared_ptr<EngineContext> engine, GlobalStore store,
                                        std::string md5, NaviData data) {
  // The account may have changed while the request ran, so the md5 taken at its start is compared
  // again here. On a mismatch the caller still gets the data, but neither the environment nor the
  // store is touched.
  if (co_await store.get_current_cache_md5() != md5) {
    dev_log::info(kNaviAgentLogTarget,
                  "navi answer of an account that is no longer current is not kept");
    co_return data;
  }
  // Memory is set before the store is written, so a failed write below can be a mere warning: the
  // engine already uses the answer.
  co_await engine->env().set_navi_data(engine->status_manager(), data);
  if (auto saved = co_await save_navi_cache(*engine, store, std::move(md5), data); !saved) {
    dev_log::warn(kNaviAgentLogTarget, "navi answer in use but not written to the cache: {}",
                  saved.error().name());
  }
  co_return data;
}

}  // namespace

HeaderMap navi_headers(const EngineConfig& config) {
  const auto& param = config.builder_param;
  HeaderMap headers{
      {"appid", param.app_key},
      {"vl-appkey", param.app_key},
      {"VL-Negotiate",
       std::string(param.platform == Platform::Web ? kNegotiateWeb : kNegotiateNative)},
  };
  // Both conditions are needed: a non-zero cloud type with an empty environment sends no "env"
  // header.
  if (config.cloud_type != 0 && !config.network_env.empty()) {
    headers.emplace("env", config.network_env);
  }
  return headers;
}

std::string navi_body(std::string_view token, std::string_view sdk_version, Platform platform) {
  std::string body = "token=";
  // Percent-encoding matters for tokens with reserved characters: a "+" goes out as %2B, where a
  // bare one would be read as a space in a form body, and a bare "&" would end the field.
  body += common::http_text::percent_encode(token);
  body += "&v=";
  body += common::http_text::encode_form_value(sdk_version);
  body += "&p=";
  body += common::http_text::encode_form_value(to_string(platform));
  return body;
}

asio::awaitable<Result<NaviData>> keep_request_navi(std::shared_ptr<EngineContext> engine,
                                                    std::vector<std::string> urls,
                                                    std::string token) {
  // Checked before the loop, which would otherwise wait and retry with nobody to ask.
  if (urls.empty()) {
    co_return std::unexpected(record_error(kNaviAgentLogTarget, EngineError::NaviReqFailed));
  }
  auto store = engine->global_store();
  if (!store) co_return std::unexpected(store.error());
  // The account that asks: an answer is kept only for it.
  std::string md5 = co_await store->get_current_cache_md5();
  std::uint64_t attempts = 0;
  for (;;) {
    // One trace id per attempt ties its start line to its result or error line.
    const auto trace = static_cast<std::int64_t>(logging::Logger::generate_trace_id());
    log_fields(*engine, LogLevel::Info, "P-connect_navi-T", "count", {attempts}, trace);
    // The wait comes before the attempt, the first included, which uses back-off index 0. The
    // start line above thus logs the attempts already made (0 at first), while the result line
    // counts the current one too (1).
    co_await sleep(Timeouts::backoff_at(engine->timeouts.navi_backoff, attempts));
    ++attempts;
    auto answer = co_await request_navi_once(engine, urls, token);
    if (answer) {
      log_fields(*engine, LogLevel::Info, "P-connect_navi-R", "count", {attempts}, trace);
      co_return co_await adopt(engine, std::move(*store), std::move(md5), std::move(*answer));
    }
    const EngineError error = answer.error();
    log_fields(*engine, LogLevel::Error, "P-connect_navi-E", "code", {error.name()}, trace);
    // A refused token is final and is tested before the data in use, so that older navigation data
    // cannot hide it from the caller.
    if (error == EngineError::NaviRespTokenIncorrect) {
      log_fields(*engine, LogLevel::Error, "P-connect_navi_req_failed-S", "error", {error.name()});
      co_return std::unexpected(error);
    }
    // Other failures are covered by data already in use. With none, the loop goes round again
    // without a cap on attempts, until an answer comes, the token is refused or fetch_navi's race
    // is cancelled.
    if (auto current = co_await engine->env().get_navi_data()) {
      log_description(*engine, LogLevel::Info, "P-connect_navi_req_failed_cache-S",
                      "request navi failed, but cache is available");
      co_return std::move(*current);
    }
  }
}

asio::awaitable<Result<NaviData>> request_navi_once(std::shared_ptr<EngineContext> engine,
                                                    std::vector<std::string> urls,
                                                    std::string_view token) {
  const EngineConfig& config = engine->engine_config();
  HeaderMap headers = navi_headers(config);
  std::string body =
      navi_body(token, config.builder_param.sdk_version, config.builder_param.platform);
  // Must run before the headers and URLs are moved into the request.
  record_request(*engine, headers, urls);
  co_return co_await request_multi_url(
      HttpClient::for_engine(config, engine->timeouts.navi_request), std::move(urls),
      std::move(headers), std::move(body));
}

asio::awaitable<Result<void>> save_navi_cache(EngineContext& engine, GlobalStore& store,
                                              std::string md5, const NaviData& data) {
  auto text = data.to_json_string();
  if (!text) {
    co_return std::unexpected(record_error(kNaviAgentLogTarget, EngineError::JsonParserFailed));
  }
  co_return co_await store.set_login_cache_navi_data_of(md5, *text,
                                                        engine.env().current_timestamp());
}

asio::awaitable<Result<NaviData>> fetch_navi(std::shared_ptr<EngineContext> engine,
                                             std::vector<std::string> urls, std::string token) {
  ConnectContext& connect = engine->connect_context();
  // The earlier request is signalled before the new sender takes its place in the ConnectContext.
  // The reference is taken up front because engine is moved into the race below.
  co_await connect.cancel_navi_request();
  auto [cancel_tx, cancel_rx] = make_one_shot<std::monostate>();
  co_await connect.set_navi_request_cancel_tx(std::move(cancel_tx));
  // Deferred, so the wait starts only when race launches it next to the request.
  auto cancelled = cancel_rx.async_receive(asio::deferred);
  auto raced =
      co_await race(std::move(cancelled),
                    keep_request_navi(std::move(engine), std::move(urls), std::move(token)));
  if (raced.first == 0) {
    // A wait that itself ended as Cancelled is passed on as a cancellation, not turned into an
    // EngineError. A fired signal, or another wait error such as a dropped sender, gives
    // ConnectionCancel.
    if (!raced.a && raced.a.error() == WaitError::Cancelled) throw_cancelled();
    co_return std::unexpected(record_error(kNaviAgentLogTarget, EngineError::ConnectionCancel));
  }
  // The request side ended with an exception, not with an EngineError, so it is thrown again to
  // the caller.
  if (!raced.b) std::rethrow_exception(raced.b.error());
  co_return std::move(*raced.b);
}

}  // namespace vlim
