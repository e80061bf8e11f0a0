#pragma once
// What the stored-message functions share: a message record handed to a
// value callback, the optional text arrays, a code callback for the
// engine's results that carry no value, and the refusal of a message array
// that names the element at fault.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/platform/unique_function.h"
#include "vlim.h"

namespace vlim {
class EngineSync;
struct MessageBox;
}  // namespace vlim

namespace vlim::ffi {

// The refusals the stored-message functions share.
inline constexpr std::int32_t kStoreNoEngine = VlimEngineError_InvalidArgumentEngineSync;
inline constexpr std::int32_t kStoreNoTarget = VlimEngineError_InvalidArgumentTargetId;
inline constexpr std::int32_t kStoreBadCount = VlimEngineError_InvalidArgumentCount;
inline constexpr std::int32_t kStoreBadTime = VlimEngineError_InvalidArgumentTimestamp;
inline constexpr std::int32_t kStoreBadId = VlimEngineError_InvalidArgumentMessageId;

// One boundary check of a function's table: refused with `code` when
// `failed`.
struct BoundaryCheck {
  bool failed;
  std::int32_t code;
};
// The code of the first failed check, in the order given; 0 when all pass.
[[nodiscard]] constexpr std::int32_t first_refusal(
    std::initializer_list<BoundaryCheck> checks) noexcept {
  for (const BoundaryCheck& check : checks) {
    if (check.failed) return check.code;
  }
  return 0;
}

// (context, 0, message), (context, 0, null) when there is none, or
// (context, code, null); the record is released after the call.
[[nodiscard]] UniqueFunction<void(Result<std::optional<MessageBox>>)> message_record_callback(
    void* context, VlimMessageCallback callback);

// (context, code) for an engine result without a value.
[[nodiscard]] UniqueFunction<void(Result<void>)> done_code_callback(void* context,
                                                                    VlimCodeCallback callback);

// An optional host text array: empty for a null array or a count below 1.
[[nodiscard]] std::vector<std::string> optional_texts(const char* const* texts, std::int32_t count);

// The messages of a host array, each converted as an element of an array;
// or the code of the first element that does not convert with its index.
struct ElementRefusal {
  std::int32_t code;
  std::int32_t index;
};
[[nodiscard]] std::expected<std::vector<MessageBox>, ElementRefusal> to_engine_messages(
    const VlimMessageBox* records, std::int32_t count, const EngineSync& engine);

// Queues on CB_POOL the refusal of a whole array: the argument-error record
// naming the element, then (context, code).
void deliver_element_refusal(void* context, VlimCodeCallback callback, ElementRefusal refusal);

}  // namespace vlim::ffi
