// Read receipts, recall, the host's own content kinds and the burn
// countdown of a message, each checked at the boundary in the order the
// header lists and handed to the engine handle in one call.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/read_receipt_v2.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/ffi/ffi_c_one_message.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "vlim.h"

namespace {

using vlim::ffi::deliver_error;

// A stateless pair for record_callback: this one fills a record from the engine's message, and
// ReleaseMessage frees what was filled once the host is done.
struct FillMessage {
  void operator()(vlim::MessageBox&& message, VlimMessageBox& record) const {
    vlim::ffi::to_c(std::move(message), record);
  }
};
struct ReleaseMessage {
  void operator()(VlimMessageBox& record) const { vlim::ffi::release_c(record); }
};

// (context, 0, message) or (context, code, null).
vlim::UniqueFunction<void(vlim::Result<vlim::MessageBox>)> message_result(
    void* context, VlimMessageCallback callback) {
  // record_callback builds a function over an optional message, while the engine reports a plain
  // one; the lambda below adapts between the two.
  auto to_host = vlim::ffi::ContextPtr(context).record_callback<VlimMessageBox, vlim::MessageBox>(
      callback, FillMessage{}, ReleaseMessage{});
  return [to_host = std::move(to_host)](vlim::Result<vlim::MessageBox> result) mutable {
    if (!result) return to_host(std::unexpected(result.error()));
    // The optional is filled for every success, so on this path the host does not get code 0 with
    // a null message.
    to_host(std::optional<vlim::MessageBox>(std::move(*result)));
  };
}

// (context, code) from an outcome without a value.
vlim::UniqueFunction<void(vlim::Result<void>)> done_result(void* context,
                                                           VlimCodeCallback callback) {
  // code_callback takes an EngineError and not a Result, so success has to be spelled out as
  // EngineError::Success; a failure passes on its own error.
  return [to_host = vlim::ffi::ContextPtr(context).code_callback(callback)](
             vlim::Result<void> result) mutable {
    to_host(result ? vlim::EngineError(vlim::EngineError::Success) : result.error());
  };
}

}  // namespace

extern "C" {

// The first failed check answers: with both engine and target_id null the host hears
// InvalidArgumentEngineSync. A null channel_id is not refused but goes on as empty text, and
// conv_type and timestamp are passed on without a check here.
void vlim_engine_send_read_receipt_message(VlimEngine* engine, int32_t conv_type,
                                           const char* target_id, const char* channel_id,
                                           int64_t timestamp, void* context,
                                           VlimMessageCallback callback) {
  // The lambda captures the parameters by reference, so it has to finish before this function
  // returns. The result callback, which may run later, gets context and callback by value through
  // message_result.
  vlim::ffi::queued_call("vlim_engine_send_read_receipt_message", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    if (target_id == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
    }
    engine->sync.send_read_receipt_message(
        vlim::ffi::to_conversation_type(conv_type), vlim::ffi::to_string_or_empty(target_id),
        vlim::ffi::to_string_or_empty(channel_id), timestamp, message_result(context, callback));
  });
}

void vlim_engine_send_read_receipt_request(VlimEngine* engine, const char* message_uid,
                                           void* context, VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_send_read_receipt_request", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    if (message_uid == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentMessageUid);
    }
    // The engine reports a bare success or failure here, and done_result maps it to one code for
    // the host.
    engine->sync.send_read_receipt_request(vlim::ffi::to_string_or_empty(message_uid),
                                           done_result(context, callback));
  });
}

void vlim_engine_send_read_receipt_response(VlimEngine* engine, int32_t conv_type,
                                            const char* target_id, const char* channel_id,
                                            const VlimSendReadReceiptResponseMessageData* items,
                                            int32_t count, void* context,
                                            VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_send_read_receipt_response", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    if (target_id == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
    }
    // Must come before the reserve below: a count of -1 cast to size_t is the largest value of
    // that type, and reserve would throw. A count of 0 is refused too, so the engine is not asked
    // to answer an empty list.
    if (items == nullptr || count <= 0) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentMessageVec);
    }
    std::vector<vlim::SendReadReceiptResponseMessageData> answered;
    answered.reserve(static_cast<std::size_t>(count));
    // The host's array is read in full here, from index 0 to count - 1, and the engine gets a
    // vector of its own in the same order.
    for (std::int32_t i = 0; i < count; ++i) answered.push_back(vlim::ffi::to_engine(items[i]));
    engine->sync.send_read_receipt_response(
        vlim::ffi::to_conversation_type(conv_type), vlim::ffi::to_string_or_empty(target_id),
        vlim::ffi::to_string_or_empty(channel_id), std::move(answered),
        vlim::ffi::ContextPtr(context).get_multiple_message_callback(callback));
  });
}

void vlim_engine_send_read_receipt_response_v2(VlimEngine* engine, int32_t conv_type,
                                               const char* target_id, const char* channel_id,
                                               const char* const* message_uids, int32_t count,
                                               void* context, VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_send_read_receipt_response_v2", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    if (target_id == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
    }
    // The array and its count are judged together by to_string_vec; when it gives none, the code
    // is the same InvalidArgumentMessageVec as in vlim_engine_send_read_receipt_response. The
    // target is checked first, so a null target hides a bad list.
    auto uids = vlim::ffi::to_string_vec(message_uids, count);
    if (!uids) return deliver_error(context, callback, VlimEngineError_InvalidArgumentMessageVec);
    engine->sync.send_read_receipt_response_v2(
        vlim::ffi::to_conversation_type(conv_type), vlim::ffi::to_string_or_empty(target_id),
        vlim::ffi::to_string_or_empty(channel_id), std::move(*uids),
        vlim::ffi::ContextPtr(context).get_multiple_message_callback(callback));
  });
}

void vlim_engine_get_read_receipt_v2_readers(VlimEngine* engine, int32_t conv_type,
                                             const char* target_id, const char* channel_id,
                                             const char* message_uid, void* context,
                                             VlimReadReceiptV2ReadersCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_read_receipt_v2_readers", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    if (target_id == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
    }
    // This refuses null and nothing more: an empty uid passes the check and goes to the engine as
    // it is.
    if (message_uid == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentMessageUid);
    }
    engine->sync.get_read_receipt_v2_readers(
        vlim::ffi::to_conversation_type(conv_type), vlim::ffi::to_string_or_empty(target_id),
        vlim::ffi::to_string_or_empty(channel_id), vlim::ffi::to_string_or_empty(message_uid),
        vlim::ffi::ContextPtr(context).get_read_receipt_v2_reader_list_callback(callback));
  });
}

void vlim_engine_recall_message(VlimEngine* engine, const VlimMessageBox* message, void* context,
                                VlimRecallMessageCallback callback) {
  // The blocking form, because one_message converts the record with the engine's registry. It
  // accepts this callback type as well, since it takes any function that starts with (context,
  // code), whatever follows.
  vlim::ffi::blocking_queued_call("vlim_engine_recall_message", context, callback, [&] {
    auto converted = vlim::ffi::one_message(engine, message, context, callback);
    // The refusal is already on its way to the callback; another deliver_error here would answer
    // the host twice.
    if (!converted) return;
    engine->sync.recall_message(std::move(*converted),
                                vlim::ffi::ContextPtr(context).recall_message_callback(callback));
  });
}

// Answers by return value instead of a callback: 0, or what fail_now gives back for a refused
// argument. The kinds reach the engine in array order.
int32_t vlim_engine_register_message_types(VlimEngine* engine, const VlimMessageType* types,
                                           int32_t count) {
  return vlim::ffi::sync_call("vlim_engine_register_message_types", [&]() -> std::int32_t {
    if (engine == nullptr) return vlim::ffi::fail_now(VlimEngineError_InvalidArgumentEngineSync);
    // As with the response list, count must be at least 1 before it is cast for reserve.
    if (types == nullptr || count <= 0) {
      return vlim::ffi::fail_now(VlimEngineError_InvalidArgumentMessageType);
    }
    // Converted in full first, so a conversion that throws queues nothing.
    std::vector<vlim::MessageType> kinds;
    kinds.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) kinds.push_back(vlim::ffi::to_engine(types[i]));
    for (auto& kind : kinds) engine->sync.register_message_type(std::move(kind));
    // 0 says the kinds were handed over, one call each; it carries no outcome from the engine.
    return 0;
  });
}

// Takes the whole message record and not just a uid, so it goes through one_message as a recall
// does, and a record that does not convert leaves the engine untouched.
void vlim_engine_message_begin_destruct(VlimEngine* engine, const VlimMessageBox* message,
                                        void* context, VlimCodeCallback callback) {
  vlim::ffi::blocking_queued_call("vlim_engine_message_begin_destruct", context, callback, [&] {
    auto converted = vlim::ffi::one_message(engine, message, context, callback);
    if (!converted) return;
    // code_callback goes to the engine as it is; the done_result adapter is for calls that report
    // a Result<void>.
    engine->sync.message_begin_destruct(std::move(*converted),
                                        vlim::ffi::ContextPtr(context).code_callback(callback));
  });
}

// Mirrors vlim_engine_message_begin_destruct step for step and differs in the engine call, so a
// change to the checks or the conversion in one most likely belongs in the other.
void vlim_engine_message_stop_destruct(VlimEngine* engine, const VlimMessageBox* message,
                                       void* context, VlimCodeCallback callback) {
  vlim::ffi::blocking_queued_call("vlim_engine_message_stop_destruct", context, callback, [&] {
    auto converted = vlim::ffi::one_message(engine, message, context, callback);
    if (!converted) return;
    engine->sync.message_stop_destruct(std::move(*converted),
                                       vlim::ffi::ContextPtr(context).code_callback(callback));
  });
}

}  // extern "C"
