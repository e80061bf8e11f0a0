#include <utility>

#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_sync/api_result.h"

namespace vlim {

UniqueFunction<void(Result<std::uint64_t>)> EngineAsync::remove_conversations(
    ApiCall call, UniqueFunction<void(Result<std::uint64_t>)> host) {
  return reporting<std::uint64_t>(std::move(call), std::move(host));
}

}  // namespace vlim
