// The result closure of the engine handle's typing statuses.
#include <string_view>
#include <utility>

#include "engine/src/engine_async/call_trace.h"
#include "engine/src/engine_async/engine_async.h"

namespace vlim {

UniqueFunction<void(EngineError)> EngineAsync::send_typing_status(
    CallTrace trace, UniqueFunction<void(EngineError)> host) {
  return [trace = std::move(trace), host = std::move(host)](EngineError outcome) mutable {
    trace.result(outcome == EngineError::Success ? std::string_view() : outcome.name());
    host(outcome);
  };
}

}  // namespace vlim
