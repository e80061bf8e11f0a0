#pragma once
// The boundary checks of the functions that take one message record: a
// null handle, a null message, then the record's conversion (with the
// engine's registry, so the caller blocks for it).

#include <cstdint>
#include <optional>
#include <utility>

#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/vmsp/message/message_box.h"
#include "vlim.h"

namespace vlim::ffi {

// The converted message, or none once the refusal went to `callback`
// through CB_POOL: 34401, 34243, or the conversion's code (whose record the
// conversion wrote).
template <class... Rest>
std::optional<MessageBox> one_message(VlimEngine* engine, const VlimMessageBox* message,
                                      void* context,
                                      void (*callback)(void*, std::int32_t, Rest...)) {
  if (engine == nullptr) {
    deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    return std::nullopt;
  }
  if (message == nullptr) {
    deliver_error(context, callback, VlimEngineError_InvalidArgumentMessage);
    return std::nullopt;
  }
  auto converted = to_engine(*message, engine->sync, false);
  if (!converted) {
    deliver_error(context, callback, converted.error(), ErrorRecord::None);
    return std::nullopt;
  }
  return std::move(*converted);
}

}  // namespace vlim::ffi
