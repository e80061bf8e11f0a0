// The unread functions: counts in every grouping, the clearing of a
// conversation's unread state, the read-status sync to the user's other
// devices, and the unread mentioned and first unread messages. The local
// ones call back from their engine job, on the job thread, before the next
// job starts; the sync calls back on the engine's callback pool. Refusals
// arrive on the process-wide pool.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_conversation_args.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/vmsp/message/message_box.h"
#include "vlim.h"

extern "C" {

void vlim_engine_get_total_unread_count(VlimEngine* engine, void* context,
                                        VlimInt64Callback callback) {
  vlim::ffi::queued_call("vlim_engine_get_total_unread_count", context, callback, [&] {
    if (engine == nullptr) {
      return vlim::ffi::deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    // No conversation listed means all of them.
    engine->sync.get_total_unread_count(
        {}, vlim::ffi::ContextPtr(context).value_callback<std::int64_t>(callback));
  });
}

void vlim_engine_get_unread_count_by_conversations(VlimEngine* engine,
                                                   const VlimConversationIdentifier* ids,
                                                   int32_t count, void* context,
                                                   VlimInt64Callback callback) {
  vlim::ffi::queued_call("vlim_engine_get_unread_count_by_conversations", context, callback, [&] {
    auto list = vlim::ffi::checked_ids(engine, ids, count, context, callback);
    if (!list) return;
    engine->sync.get_total_unread_count(
        std::move(*list), vlim::ffi::ContextPtr(context).value_callback<std::int64_t>(callback));
  });
}

void vlim_engine_get_unread_count(VlimEngine* engine, int32_t conv_type, const char* target_id,
                                  const char* channel_id, void* context,
                                  VlimInt64Callback callback) {
  vlim::ffi::queued_call("vlim_engine_get_unread_count", context, callback, [&] {
    auto target = vlim::ffi::checked_target(engine, target_id, context, callback);
    if (!target) return;
    engine->sync.get_unread_count(
        vlim::ffi::to_conversation_type(conv_type), std::move(*target),
        vlim::ffi::to_string_or_empty(channel_id),
        vlim::ffi::ContextPtr(context).value_callback<std::int32_t>(callback));
  });
}

void vlim_engine_get_unread_count_by_conversation_types(VlimEngine* engine,
                                                        const int32_t* conv_types,
                                                        int32_t conv_type_count,
                                                        bool contain_blocked, void* context,
                                                        VlimInt64Callback callback) {
  vlim::ffi::queued_call(
      "vlim_engine_get_unread_count_by_conversation_types", context, callback, [&] {
        auto types =
            vlim::ffi::checked_types(engine, conv_types, conv_type_count, context, callback);
        if (!types) return;
        engine->sync.get_unread_count_by_conversation_types(
            std::move(*types), contain_blocked,
            vlim::ffi::ContextPtr(context).value_callback<std::int64_t>(callback));
      });
}

void vlim_engine_clear_messages_unread_status(VlimEngine* engine, int32_t conv_type,
                                              const char* target_id, const char* channel_id,
                                              void* context, VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_clear_messages_unread_status", context, callback, [&] {
    auto target = vlim::ffi::checked_target(engine, target_id, context, callback);
    if (!target) return;
    engine->sync.clear_messages_unread_status(
        vlim::ffi::to_conversation_type(conv_type), std::move(*target),
        vlim::ffi::to_string_or_empty(channel_id),
        vlim::ffi::code_only_callback<void>(context, callback));
  });
}

void vlim_engine_clear_messages_unread_status_by_send_time(VlimEngine* engine, int32_t conv_type,
                                                           const char* target_id,
                                                           const char* channel_id,
                                                           int64_t timestamp, void* context,
                                                           VlimCodeCallback callback) {
  vlim::ffi::queued_call(
      "vlim_engine_clear_messages_unread_status_by_send_time", context, callback, [&] {
        auto target = vlim::ffi::checked_target(engine, target_id, context, callback);
        if (!target) return;
        if (timestamp < 1) {
          return vlim::ffi::deliver_error(context, callback,
                                          VlimEngineError_InvalidArgumentTimestamp);
        }
        engine->sync.clear_messages_unread_status_by_send_time(
            vlim::ffi::to_conversation_type(conv_type), std::move(*target),
            vlim::ffi::to_string_or_empty(channel_id), timestamp,
            vlim::ffi::code_only_callback<void>(context, callback));
      });
}

void vlim_engine_sync_conversation_read_status(VlimEngine* engine, int32_t conv_type,
                                               const char* target_id, const char* channel_id,
                                               int64_t timestamp, void* context,
                                               VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_sync_conversation_read_status", context, callback, [&] {
    auto target = vlim::ffi::checked_target(engine, target_id, context, callback);
    if (!target) return;
    if (timestamp < 1) {
      return vlim::ffi::deliver_error(context, callback, VlimEngineError_InvalidArgumentTimestamp);
    }
    engine->sync.sync_conversation_read_status(
        vlim::ffi::to_conversation_type(conv_type), std::move(*target),
        vlim::ffi::to_string_or_empty(channel_id), timestamp,
        vlim::ffi::code_only_callback<void>(context, callback));
  });
}

void vlim_engine_get_unread_mentioned_messages(VlimEngine* engine, int32_t conv_type,
                                               const char* target_id, const char* channel_id,
                                               int32_t count, bool ascending, void* context,
                                               VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_unread_mentioned_messages", context, callback, [&] {
    auto target = vlim::ffi::checked_target(engine, target_id, context, callback);
    if (!target) return;
    if (count < 1) {
      return vlim::ffi::deliver_error(context, callback, VlimEngineError_InvalidArgumentCount);
    }
    engine->sync.get_unread_mentioned_messages(
        vlim::ffi::to_conversation_type(conv_type), std::move(*target),
        vlim::ffi::to_string_or_empty(channel_id), static_cast<std::uint32_t>(count), ascending,
        vlim::ffi::ContextPtr(context).get_multiple_message_callback(callback));
  });
}

void vlim_engine_get_first_unread_message(VlimEngine* engine, int32_t conv_type,
                                          const char* target_id, const char* channel_id,
                                          void* context, VlimMessageCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_first_unread_message", context, callback, [&] {
    auto target = vlim::ffi::checked_target(engine, target_id, context, callback);
    if (!target) return;
    engine->sync.get_first_unread_message(
        vlim::ffi::to_conversation_type(conv_type), std::move(*target),
        vlim::ffi::to_string_or_empty(channel_id),
        vlim::ffi::ContextPtr(context).record_callback<VlimMessageBox, vlim::MessageBox>(
            callback, vlim::ffi::ConvertRecord{}, vlim::ffi::ReleaseConverted{}));
  });
}

}  // extern "C"
