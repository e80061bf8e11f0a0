#pragma once
// The result closures of the engine handle's calls: each writes the call's
// "P-<action>-R" record under the call's trace id, then hands the result to
// the host's (pool-bound) callback. A closure that is released unrun writes
// no record; its callback still completes, as a dropped one.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_sync/api_log.h"
#include "engine/src/engine_sync/result_text.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

// `host` behind the R record of `call`, whose one field is `key`. The
// closure refers to the engine weakly: the request that keeps it lives in
// the engine's own state, which a strong reference would keep alive after
// the engine ended (and the closure with it, never run).
template <class T>
[[nodiscard]] UniqueFunction<void(Result<T>)> reporting(ApiCall call,
                                                        UniqueFunction<void(Result<T>)> host,
                                                        std::string_view key = "result") {
  return [engine = std::weak_ptr<EngineContext>(call.engine()), tag = "P-" + call.action() + "-R",
          trace_id = call.trace_id(), host = std::move(host), key](Result<T> result) mutable {
    if (auto alive = engine.lock()) {
      log_fields(*alive, LogLevel::Info, tag, key, {result_text(result)}, trace_id);
    }
    host(std::move(result));
  };
}

}  // namespace vlim
