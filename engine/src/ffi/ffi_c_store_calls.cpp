/*
 * Adapts host callbacks and host arrays for the stored-message functions. Engine results are
 * turned into record or code callbacks bound to the host's context, and an array of records
 * becomes a vector of messages or the refusal of its first bad element. Such a refusal can be
 * passed to deliver_element_refusal, which logs it and calls the host from the pool. The functions
 * keep no state between calls.
 */
#include "engine/src/ffi/ffi_c_store_calls.h"

#include <utility>

#include "common/dev_log.h"
#include "common/stack_capture.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim::ffi {

namespace {

struct FillStoredMessage {
  void operator()(MessageBox&& message, VlimMessageBox& record) const {
    to_c(std::move(message), record);
  }
};
struct ReleaseStoredMessage {
  void operator()(VlimMessageBox& record) const { release_c(record); }
};

// The argument-error record of a refused array, naming the element.
void write_element_error(ElementRefusal refusal) {
  // Returns before the stack is captured when the log is off.
  if (!common::dev_log::enabled()) return;
  std::string_view name = c_error_name(refusal.code);
  if (name.empty()) name = "NotSupportedYet";
  common::dev_log::error(kFfiCTarget, "Error: {} in message {} of the array, {}", name,
                         refusal.index, common::capture_stack());
}

}  // namespace

UniqueFunction<void(Result<std::optional<MessageBox>>)> message_record_callback(
    void* context, VlimMessageCallback callback) {
  return ContextPtr(context).record_callback<VlimMessageBox, MessageBox>(
      callback, FillStoredMessage{}, ReleaseStoredMessage{});
}

UniqueFunction<void(Result<void>)> done_code_callback(void* context, VlimCodeCallback callback) {
  return [to_host = ContextPtr(context).code_callback(callback)](Result<void> result) mutable {
    to_host(result ? EngineError(EngineError::Success) : result.error());
  };
}

std::vector<std::string> optional_texts(const char* const* texts, std::int32_t count) {
  // To the caller a refused array and an empty one look the same.
  return to_string_vec(texts, count).value_or(std::vector<std::string>{});
}

std::expected<std::vector<MessageBox>, ElementRefusal> to_engine_messages(
    const VlimMessageBox* records, std::int32_t count, const EngineSync& engine) {
  std::vector<MessageBox> messages;
  // The caller has to rule out a negative count, which the cast would turn into a huge reserve.
  messages.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    auto message = to_engine(records[i], engine, /*array_mode=*/true);
    // Stops at the first failure and drops what was converted so far: if the third record fails,
    // the index is 2.
    if (!message) return std::unexpected(ElementRefusal{message.error(), i});
    messages.push_back(std::move(*message));
  }
  return messages;
}

void deliver_element_refusal(void* context, VlimCodeCallback callback, ElementRefusal refusal) {
  // Captured by value, because the job may run after this function has returned. The log record is
  // written even without a callback.
  cb_pool().post([context, callback, refusal] {
    write_element_error(refusal);
    if (callback != nullptr) callback(context, refusal.code);
  });
}

}  // namespace vlim::ffi
