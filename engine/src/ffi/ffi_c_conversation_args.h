#pragma once
// The host's arguments of the conversation functions as the engine takes
// them (type and identifier arrays, notification levels), and the code-only
// result of the calls whose engine value the host does not receive.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/platform/unique_function.h"
#include "vlim.h"

namespace vlim::ffi {

// An argument error whose record is written on the calling thread before
// its delivery is queued, so the host's log has it when the call returns.
template <class... Rest>
void deliver_error_recorded_here(void* context, void (*callback)(void*, std::int32_t, Rest...),
                                 std::int32_t code) {
  write_argument_error(code);
  deliver_error(context, callback, code, ErrorRecord::None);
}

// The first two checks of a function of one conversation: the engine handle
// (34401), then the target id (34210), each refusal queued with its record
// on the process-wide pool. The target id when both pass.
template <class... Rest>
[[nodiscard]] std::optional<std::string> checked_target(VlimEngine* engine, const char* target_id,
                                                        void* context,
                                                        void (*callback)(void*, std::int32_t,
                                                                         Rest...)) {
  if (engine == nullptr) {
    deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    return std::nullopt;
  }
  auto target = to_cow(target_id);
  if (!target) deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
  return target;
}

// Exactly `count` conversation types in the host's order; the caller has
// refused a null array and a count below 1.
[[nodiscard]] inline std::vector<ConversationType> to_type_vec(const std::int32_t* types,
                                                               std::int32_t count) {
  std::vector<ConversationType> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) out.push_back(to_conversation_type(types[i]));
  return out;
}

// Exactly `count` conversations in the host's order; the caller has refused
// a null array and a count below 1.
[[nodiscard]] inline std::vector<ConversationIdentifier> to_identifier_vec(
    const VlimConversationIdentifier* ids, std::int32_t count) {
  std::vector<ConversationIdentifier> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) out.push_back(to_engine(ids[i]));
  return out;
}

// A notification level: -1, 0, 1, 2, 4 and 5 are themselves; every other
// number is none, which the caller refuses (34228) rather than guessing a
// level the host did not mean.
[[nodiscard]] inline std::optional<PushNotificationMuteLevel> to_mute_level(
    std::int32_t number) noexcept {
  return PushNotificationMuteLevel::from_i32(number);
}

// The levels of an array in order; none when one of them is no level.
[[nodiscard]] inline std::optional<std::vector<PushNotificationMuteLevel>> to_mute_level_vec(
    const std::int32_t* levels, std::int32_t count) {
  std::vector<PushNotificationMuteLevel> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    const auto level = to_mute_level(levels[i]);
    if (!level) return std::nullopt;
    out.push_back(*level);
  }
  return out;
}

// The first two checks of a function over conversation types: the engine
// handle (34401), then the types (34284). The types when both pass.
template <class... Rest>
[[nodiscard]] std::optional<std::vector<ConversationType>> checked_types(
    VlimEngine* engine, const std::int32_t* types, std::int32_t count, void* context,
    void (*callback)(void*, std::int32_t, Rest...)) {
  if (engine == nullptr) {
    deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    return std::nullopt;
  }
  if (types == nullptr || count < 1) {
    deliver_error(context, callback, VlimEngineError_InvalidArgumentConversationTypeVec);
    return std::nullopt;
  }
  return to_type_vec(types, count);
}

// The same over conversation identifiers (34287).
template <class... Rest>
[[nodiscard]] std::optional<std::vector<ConversationIdentifier>> checked_ids(
    VlimEngine* engine, const VlimConversationIdentifier* ids, std::int32_t count, void* context,
    void (*callback)(void*, std::int32_t, Rest...)) {
  if (engine == nullptr) {
    deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    return std::nullopt;
  }
  if (ids == nullptr || count < 1) {
    deliver_error(context, callback, VlimEngineError_InvalidArgumentConversationIdentifierVec);
    return std::nullopt;
  }
  return to_identifier_vec(ids, count);
}

// An engine value into the host's record, and its release after the call
// (the record callbacks' fill and release).
struct ConvertRecord {
  template <class Engine, class Record>
  void operator()(Engine&& value, Record& record) const {
    to_c(std::forward<Engine>(value), record);
  }
};
struct ReleaseConverted {
  template <class Record>
  void operator()(Record& record) const {
    release_c(record);
  }
};

// (context, code) for an engine result whose value the host does not get
// (a removed count, the server's list of changed conversations).
template <class T>
[[nodiscard]] UniqueFunction<void(Result<T>)> code_only_callback(void* context,
                                                                 VlimCodeCallback callback) {
  return [context, callback](Result<T> result) {
    if (callback == nullptr) return;
    callback(context, result ? 0 : to_c_error(result.error()));
  };
}

}  // namespace vlim::ffi
