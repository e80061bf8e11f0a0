#pragma once
// One connection attempt: from the login cache to the user id that the
// server's connect answer confirms. The attempt opens the cached user's
// database early, takes navigation data from memory, the login cache or the
// navigation service, starts the reports that are due, stores the login
// cache, installs a new link (ping and protocol agents) and sends the
// protocol Connect. The retry loop calls it once per attempt, under the
// connecting lock; it has no time-out of its own.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/navi/navi_data.h"

namespace vlim {

namespace asio = boost::asio;

class EngineContext;

// Developer-log target of the connection attempt.
inline constexpr std::string_view kConnectOnceLogTarget = "vlim::module::connection::connect_once";

// The navigation hosts a login token carries after its last "@", split at
// ";" with empty pieces kept. A piece holding whitespace or a control byte
// could smuggle a header or a second request into the URL: it is left out
// and only its position and length are kept, for the warning record.
struct TokenHosts {
  struct Rejected {
    std::size_t index = 0;   // position among the pieces, from 0
    std::size_t length = 0;  // bytes
  };
  std::vector<std::string> hosts;
  std::vector<Rejected> rejected;
};
[[nodiscard]] TokenHosts token_navi_hosts(std::string_view token);

// The navigation URLs of an attempt: the token's hosts, then the configured
// navigation servers, completed for the engine's cloud type (private for
// types 1 and 2, public otherwise). Writes a warning record for every token
// host left out.
[[nodiscard]] std::vector<std::string> connect_navi_urls(const EngineContext& engine,
                                                         std::string_view token);

// Whether the cached user's database open now should be announced to the
// host: true when none is open or the open one is that user's. Records what
// it found.
asio::awaitable<bool> compare_and_get_cache_user_id(std::shared_ptr<EngineContext> engine,
                                                    const std::string& cache_user_id);

// Navigation data of the current account from memory or the login cache,
// with its records under `trace_id`; none when the account changed (memory
// is then cleared), nothing is cached, or the cache cannot be read.
asio::awaitable<std::optional<NaviData>> get_valid_cache_navi(std::shared_ptr<EngineContext> engine,
                                                              std::int64_t trace_id);

// The attempt: the user id the server confirmed, or the error that ended it.
// `reconnect_kick` becomes the reconnect bit of the Connect's flags.
asio::awaitable<Result<std::string>> connect_once(std::shared_ptr<EngineContext> engine,
                                                  std::string token, bool reconnect_kick);

}  // namespace vlim
