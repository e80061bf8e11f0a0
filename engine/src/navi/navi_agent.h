#pragma once
// The navigation request: for a login token, asks every navigation URL at
// once which messaging servers, switches, limits and endpoints apply, keeps
// the first usable answer, retries with a growing back-off, and makes the
// answer the engine's current navigation data, cached for the account that
// asked.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/network/http/http_client.h"

namespace vlim {

class EngineContext;
class GlobalStore;

// Developer-log target of the navigation request.
inline constexpr std::string_view kNaviAgentLogTarget = "vlim::navi::navi_agent";

// "VL-Negotiate" of every navigation request: the link transports the client
// speaks, WebSockets on the Web platform and TCP or TLS elsewhere.
inline constexpr std::string_view kNegotiateWeb = "conn=5,6;rtc=4;log=2";
inline constexpr std::string_view kNegotiateNative = "conn=1,2;rtc=4;log=2";

// The headers of a navigation request: "appid" and "vl-appkey" (the app key),
// "VL-Negotiate", and "env" for a private deployment (cloud type other than
// 0) with a network environment set. No content type.
[[nodiscard]] HeaderMap navi_headers(const EngineConfig& config);

// The form body "token=<token>&v=<version>&p=<platform>": the token in RFC
// 3986 percent-encoding, version and platform with the form-value encoder.
[[nodiscard]] std::string navi_body(std::string_view token, std::string_view sdk_version,
                                    Platform platform);

// The whole request: attempts after the back-off of Timeouts::navi_backoff
// until one gives a usable answer (made the current navigation data and
// cached), an answer says the token is refused (NaviRespTokenIncorrect), or
// an attempt fails while navigation data is already in use (that data is
// given back, nothing is cached). The account is the one current when the
// call starts: an answer that arrives after another account became current
// changes neither memory nor cache. An empty URL list fails at once with
// NaviReqFailed and sends nothing.
asio::awaitable<Result<NaviData>> keep_request_navi(std::shared_ptr<EngineContext> engine,
                                                    std::vector<std::string> urls,
                                                    std::string token);

// One attempt: builds headers and body, records them ("P-connect_navi-S"),
// and asks every URL (request_multi_url) with a client of
// Timeouts::navi_request per request.
asio::awaitable<Result<NaviData>> request_navi_once(std::shared_ptr<EngineContext> engine,
                                                    std::vector<std::string> urls,
                                                    std::string_view token);

// Posts the same request to every URL at once. The first status-200 answer
// that NaviData::from_navi_str accepts wins; a 401 or 403 ends the attempt at
// once with NaviRespTokenIncorrect; either way the requests still running are
// abandoned. When every request failed, the last to finish decides:
// NaviReqTimeout for a time-out, else NaviReqFailed.
asio::awaitable<Result<NaviData>> request_multi_url(HttpClient client,
                                                    std::vector<std::string> urls,
                                                    HeaderMap headers, std::string body);

// Writes the cached form of `data` and the engine's current time under
// account `md5`: the time first, then the text. A record that cannot be
// written as text gives JsonParserFailed, a store failure its KvStore error.
asio::awaitable<Result<void>> save_navi_cache(EngineContext& engine, GlobalStore& store,
                                              std::string md5, const NaviData& data);

// keep_request_navi as a request that the next navigation request or a
// cancel ends: fires the cancel signal of the one before, stores its own,
// and gives keep_request_navi's result, or ConnectionCancel when the signal
// fires (or its sender is dropped) first.
asio::awaitable<Result<NaviData>> fetch_navi(std::shared_ptr<EngineContext> engine,
                                             std::vector<std::string> urls, std::string token);

}  // namespace vlim
