// The requests of one navigation attempt, apart from the rest of the
// navigation request: their races and channels are the costly part to
// compile.

#include "engine/src/navi/navi_agent.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/dev_log.h"
#include "engine/src/network/http/http_log.h"
#include "engine/src/platform/chan.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/race.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim {
namespace {

namespace dev_log = common::dev_log;

using Stop = std::monostate;
using PostResult = std::expected<HttpAnswer, HttpError>;

// How one URL's request ended.
struct UrlOutcome {
  PostResult answer;
};

// One URL's request, raced against its stop signal; its outcome goes to the
// attempt unless it was stopped first.
asio::awaitable<void> post_one(HttpClient client, std::string url, HeaderMap headers,
                               std::string body, ChanSender<UrlOutcome> outcomes,
                               OneShotReceiver<Stop> stop) {
  auto posting = client.post(std::move(url), std::move(headers), std::move(body));
  auto stopped = stop.async_receive(asio::deferred);
  auto raced = co_await race(std::move(posting), std::move(stopped));
  if (raced.first != 0) co_return;
  // A request that threw (it should not) counts as one that found no server.
  PostResult answer =
      raced.a ? std::move(*raced.a) : PostResult(std::unexpected(HttpError::RequestFailed));
  (void)outcomes.try_send(UrlOutcome{std::move(answer)});
}

}  // namespace

asio::awaitable<Result<NaviData>> request_multi_url(HttpClient client,
                                                    std::vector<std::string> urls,
                                                    HeaderMap headers, std::string body) {
  if (urls.empty()) {
    co_return std::unexpected(record_error(kNaviAgentLogTarget, EngineError::NaviReqFailed));
  }
  auto [outcomes_tx, outcomes_rx] = Chan<UrlOutcome>::unbounded();
  // Dropping these (when this coroutine ends, or is cancelled) abandons every
  // request still running.
  std::vector<OneShotSender<Stop>> stops;
  stops.reserve(urls.size());
  const auto ex = co_await asio::this_coro::executor;
  for (auto& url : urls) {
    auto [stop_tx, stop_rx] = make_one_shot<Stop>();
    stops.push_back(std::move(stop_tx));
    spawn(ex, post_one(client, std::move(url), headers, body, outcomes_tx, std::move(stop_rx)),
          "navi request");
  }
  outcomes_tx = ChanSender<UrlOutcome>();

  std::optional<HttpError> last_http_error;
  for (std::size_t left = urls.size(); left > 0; --left) {
    auto outcome = co_await outcomes_rx.async_receive();
    if (!outcome) {
      if (outcome.error() == WaitError::Cancelled) throw_cancelled();
      break;  // a request ended without a word: counted as failed below
    }
    if (!outcome->answer) {
      last_http_error = outcome->answer.error();
      continue;
    }
    last_http_error.reset();
    const HttpAnswer& answer = *outcome->answer;
    if (answer.status == 200) {
      if (auto data = NaviData::from_navi_str(answer.text)) co_return std::move(*data);
    } else if (answer.status == 401 || answer.status == 403) {
      co_return std::unexpected(
          record_error(kNaviAgentLogTarget, EngineError::NaviRespTokenIncorrect));
    } else {
      dev_log::warn(kNaviAgentLogTarget,
                    "navi request failed without handler, code = {}, text = {}", answer.status,
                    http_detail::recorded(answer.text));
    }
  }
  if (last_http_error) {
    dev_log::error(kNaviAgentLogTarget, "HttpError: {}", to_string(*last_http_error));
    co_return std::unexpected(*last_http_error == HttpError::RequestTimeout
                                  ? EngineError::NaviReqTimeout
                                  : EngineError::NaviReqFailed);
  }
  co_return std::unexpected(record_error(kNaviAgentLogTarget, EngineError::NaviReqFailed));
}

}  // namespace vlim
