#pragma once
// The reconnect task: brings a lost link back with the cached token, without
// the host. It waits its turn behind every connect and reconnect, runs the
// retry loop with the engine's reconnect-kick switch and no time-out, and
// only logs its end: no callback, no version report, no change of the cached
// token.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vlim {

namespace asio = boost::asio;

class EngineContext;

// `token` is the one cached when the reconnect was decided; the task uses the
// one cached when it holds the connecting lock (a connect of another account
// may have replaced it), and ends with "reconnect cancel, token is null" when
// there is none any more. Every record carries `trace_id`. A cancel of
// connects from the call on ends it, also before it holds the lock.
asio::awaitable<void> reconnect_task(std::shared_ptr<EngineContext> engine, std::string token,
                                     std::int64_t trace_id);

}  // namespace vlim
