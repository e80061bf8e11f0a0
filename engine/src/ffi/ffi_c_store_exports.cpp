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
#include "engine/src/ffi/ffi_c_store_calls.h"
#include "engine/src/vmsp/message/message_box.h"
#include "vlim.h"

namespace {

using vlim::ffi::ContextPtr;
using vlim::ffi::deliver_error;
using vlim::ffi::optional_texts;
using vlim::ffi::to_conversation_type;
using vlim::ffi::to_cow;
using vlim::ffi::to_string_or_empty;

// A C flag: any byte but 0 is true.
vlim::HistoryOrder store_read_order(std::uint8_t ascending) noexcept {
  return ascending != 0 ? vlim::HistoryOrder::Ascending : vlim::HistoryOrder::Descending;
}

// The engine's form of a look-up result: the message, none, or the error.
vlim::StoredMessageCallback store_lookup_callback(void* context, VlimMessageCallback callback) {
  return [to_host = vlim::ffi::message_record_callback(context, callback)](
             vlim::EngineError code, std::optional<vlim::MessageBox> message) mutable {
    if (code != vlim::EngineError::Success) return to_host(std::unexpected(code));
    to_host(std::move(message));
  };
}

}  // namespace

extern "C" {

void vlim_engine_get_local_message_by_uid(VlimEngine* engine, const char* message_uid,
                                          void* context, VlimMessageCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_local_message_by_uid", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto uid = to_cow(message_uid);
    if (!uid) return deliver_error(context, callback, VlimEngineError_InvalidArgumentMessageUid);
    engine->sync.get_local_message_by_uid(std::move(*uid),
                                          store_lookup_callback(context, callback));
  });
}

void vlim_engine_get_local_message_by_id(VlimEngine* engine, int64_t message_id, void* context,
                                         VlimMessageCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_local_message_by_id", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    engine->sync.get_local_message_by_id(message_id, store_lookup_callback(context, callback));
  });
}

void vlim_engine_get_local_history_messages_by_time(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    const char* const* object_names, int32_t object_name_count, int64_t send_time,
    int32_t before_count, int32_t after_count, void* context, VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_local_history_messages_by_time", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto target = to_cow(target_id);
    if (!target) return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
    if (before_count < 0 || after_count < 0) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentCount);
    }
    engine->sync.get_local_history_messages_by_time(
        to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
        optional_texts(object_names, object_name_count), send_time,
        static_cast<std::uint32_t>(before_count), static_cast<std::uint32_t>(after_count),
        ContextPtr(context).get_multiple_message_callback(callback));
  });
}

void vlim_engine_get_local_history_messages_by_senders(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    const char* const* sender_ids, int32_t sender_id_count, const char* const* object_names,
    int32_t object_name_count, int32_t count, int64_t start_time, uint8_t order, void* context,
    VlimMessageListCallback callback) {
  vlim::ffi::queued_call(
      "vlim_engine_get_local_history_messages_by_senders", context, callback, [&] {
        if (engine == nullptr) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
        }
        auto target = to_cow(target_id);
        if (!target) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
        }
        auto senders = vlim::ffi::to_string_vec(sender_ids, sender_id_count);
        if (!senders) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentSenderId);
        }
        if (count < 0)
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentCount);
        if (start_time < 0) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentTimestamp);
        }
        engine->sync.get_local_history_messages_by_senders(
            to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
            std::move(*senders), optional_texts(object_names, object_name_count),
            static_cast<std::uint64_t>(count), start_time, order != 0,
            ContextPtr(context).get_multiple_message_callback(callback));
      });
}

void vlim_engine_get_local_history_messages_by_id(VlimEngine* engine, int32_t conv_type,
                                                  const char* target_id, const char* channel_id,
                                                  const char* const* object_names,
                                                  int32_t object_name_count, int64_t message_id,
                                                  int32_t before_count, int32_t after_count,
                                                  void* context, VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_local_history_messages_by_id", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto target = to_cow(target_id);
    if (!target) return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
    if (message_id < 1) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentMessageId);
    }
    if (before_count < 0 || after_count < 0) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentCount);
    }
    engine->sync.get_local_history_messages_by_id(
        to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
        optional_texts(object_names, object_name_count), message_id,
        static_cast<std::uint32_t>(before_count), static_cast<std::uint32_t>(after_count),
        ContextPtr(context).get_multiple_message_callback(callback));
  });
}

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

void vlim_engine_search_local_messages(VlimEngine* engine, int32_t conv_type, const char* target_id,
                                       const char* channel_id, const char* keyword, int32_t count,
                                       int64_t start_time, void* context,
                                       VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_search_local_messages", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto target = to_cow(target_id);
    if (!target) return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
    auto words = to_cow(keyword);
    if (!words) return deliver_error(context, callback, VlimEngineError_InvalidArgumentKeyword);
    if (count < 0) return deliver_error(context, callback, VlimEngineError_InvalidArgumentCount);
    engine->sync.search_local_messages(to_conversation_type(conv_type), std::move(*target),
                                       to_string_or_empty(channel_id), std::move(*words),
                                       static_cast<std::uint64_t>(count), start_time,
                                       ContextPtr(context).get_multiple_message_callback(callback));
  });
}

void vlim_engine_search_local_messages_by_object_name(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    const char* keyword, const char* const* object_names, int32_t object_name_count, int32_t count,
    int64_t start_time, void* context, VlimMessageListCallback callback) {
  vlim::ffi::queued_call(
      "vlim_engine_search_local_messages_by_object_name", context, callback, [&] {
        if (engine == nullptr) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
        }
        auto target = to_cow(target_id);
        if (!target) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
        }
        auto words = to_cow(keyword);
        if (!words) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentKeyword);
        }
        if (count < 0)
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentCount);
        if (start_time < 0) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentTimestamp);
        }
        engine->sync.search_local_messages_by_object_name(
            to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
            std::move(*words), optional_texts(object_names, object_name_count),
            static_cast<std::uint64_t>(count), start_time,
            ContextPtr(context).get_multiple_message_callback(callback));
      });
}

void vlim_engine_search_local_messages_by_time(VlimEngine* engine, int32_t conv_type,
                                               const char* target_id, const char* channel_id,
                                               const char* keyword, int32_t count,
                                               int64_t start_time, int64_t end_time, int64_t offset,
                                               void* context, VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_search_local_messages_by_time", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto target = to_cow(target_id);
    if (!target) return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
    auto words = to_cow(keyword);
    if (!words) return deliver_error(context, callback, VlimEngineError_InvalidArgumentKeyword);
    if (count < 0) return deliver_error(context, callback, VlimEngineError_InvalidArgumentCount);
    if (start_time < 0 || end_time < 0) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentTimestamp);
    }
    if (offset < 0) return deliver_error(context, callback, VlimEngineError_InvalidArgumentOffset);
    engine->sync.search_local_messages_by_time(
        to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
        std::move(*words), static_cast<std::uint64_t>(count), start_time, end_time, offset,
        ContextPtr(context).get_multiple_message_callback(callback));
  });
}

void vlim_engine_search_local_messages_by_user_id(VlimEngine* engine, int32_t conv_type,
                                                  const char* target_id, const char* channel_id,
                                                  const char* user_id, int32_t count,
                                                  int64_t start_time, void* context,
                                                  VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_search_local_messages_by_user_id", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto target = to_cow(target_id);
    if (!target) return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
    auto user = to_cow(user_id);
    if (!user) return deliver_error(context, callback, VlimEngineError_InvalidArgumentUserIdEmpty);
    if (count < 0) return deliver_error(context, callback, VlimEngineError_InvalidArgumentCount);
    if (start_time < 0) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentTimestamp);
    }
    engine->sync.search_local_messages_by_user_id(
        to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
        std::move(*user), static_cast<std::uint64_t>(count), start_time,
        ContextPtr(context).get_multiple_message_callback(callback));
  });
}

void vlim_engine_search_local_messages_by_multiple_conversations(
    VlimEngine* engine, const int32_t* conv_types, int32_t conv_type_count,
    const char* const* target_ids, int32_t target_id_count, const char* const* channel_ids,
    int32_t channel_id_count, const char* const* object_names, int32_t object_name_count,
    const char* keyword, int32_t count, int64_t start_time, uint8_t order, void* context,
    VlimMessageListCallback callback) {
  vlim::ffi::queued_call(
      "vlim_engine_search_local_messages_by_multiple_conversations", context, callback, [&] {
        if (engine == nullptr) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
        }
        if (conv_types == nullptr || conv_type_count <= 0) {
          return deliver_error(context, callback,
                               VlimEngineError_InvalidArgumentConversationTypeVec);
        }
        if (count < 0)
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentCount);
        if (start_time < 0) {
          return deliver_error(context, callback, VlimEngineError_InvalidArgumentTimestamp);
        }
        std::vector<vlim::ConversationType> types;
        types.reserve(static_cast<std::size_t>(conv_type_count));
        for (std::int32_t i = 0; i < conv_type_count; ++i) {
          types.push_back(to_conversation_type(conv_types[i]));
        }
        engine->sync.search_local_messages_by_multiple_conversations(
            std::move(types), optional_texts(target_ids, target_id_count),
            optional_texts(channel_ids, channel_id_count),
            optional_texts(object_names, object_name_count),
            to_cow(keyword).value_or(std::string()), static_cast<std::uint64_t>(count), start_time,
            order != 0, ContextPtr(context).get_multiple_message_callback(callback));
      });
}

}  // extern "C"
