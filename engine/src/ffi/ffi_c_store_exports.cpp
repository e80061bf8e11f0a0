// The stored messages a host reads: one message by uid or local id, pages of
// local history, the history the server keeps, and the keyword and filter
// searches. Each function checks its arguments in a fixed order, hands a
// refusal to the process-wide pool in its callback's own form, and
// otherwise makes exactly one queued call on the engine.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_def/history_order.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/vmsp/message/message_box.h"
#include "vlim.h"

namespace {

using vlim::ffi::ContextPtr;
using vlim::ffi::deliver_error;
using vlim::ffi::to_conversation_type;
using vlim::ffi::to_cow;
using vlim::ffi::to_string_or_empty;

// A C flag: any byte but 0 is true.
vlim::HistoryOrder store_read_order(std::uint8_t ascending) noexcept {
  return ascending != 0 ? vlim::HistoryOrder::Ascending : vlim::HistoryOrder::Descending;
}

}  // namespace

extern "C" {

void vlim_engine_get_remote_history_messages(VlimEngine* engine, int32_t conv_type,
                                             const char* target_id, const char* channel_id,
                                             int64_t send_time, int32_t count, uint8_t order,
                                             uint8_t exclude_local, void* context,
                                             VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_remote_history_messages", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto target = to_cow(target_id);
    if (!target) return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
    if (send_time < 0) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentTimestamp);
    }
    // Unlike the local pages, a pull of nothing is refused here.
    if (count <= 0) return deliver_error(context, callback, VlimEngineError_InvalidArgumentCount);
    engine->sync.get_remote_history_messages(
        to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
        send_time, static_cast<std::uint32_t>(count), store_read_order(order), exclude_local != 0,
        ContextPtr(context).get_multiple_message_callback(callback));
  });
}

}  // extern "C"
