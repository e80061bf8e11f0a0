#pragma once
// The code callback of an engine call whose result carries no value: 0 for
// success, the failure's C code otherwise.

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/platform/unique_function.h"
#include "vlim.h"

namespace vlim::ffi {

[[nodiscard]] inline UniqueFunction<void(Result<void>)> done_callback(void* context,
                                                                      VlimCodeCallback callback) {
  return [to_host = ContextPtr(context).code_callback(callback)](Result<void> result) mutable {
    to_host(result ? EngineError(EngineError::Success) : result.error());
  };
}

}  // namespace vlim::ffi
