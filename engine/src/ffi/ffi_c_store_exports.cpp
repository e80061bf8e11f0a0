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
using vlim::ffi::first_refusal;
using vlim::ffi::kStoreBadCount;
using vlim::ffi::kStoreBadTime;
using vlim::ffi::kStoreNoEngine;
using vlim::ffi::kStoreNoTarget;
using vlim::ffi::optional_texts;
using vlim::ffi::to_conversation_type;
using vlim::ffi::to_cow;
using vlim::ffi::to_string_or_empty;

// Shared by the three searches of one conversation that take a keyword. The search over several
// conversations doesn't use it, since a missing keyword is allowed there.
constexpr std::int32_t kStoreNoKeyword = VlimEngineError_InvalidArgumentKeyword;

// A C flag: any byte but 0 is true.
vlim::HistoryOrder store_read_order(bool ascending) noexcept {
  // Serves the remote history pull, whose engine call takes a HistoryOrder. The page by senders
  // and the search over several conversations take the plain bool in their engine calls, so their
  // order flag is passed on without this step.
  return ascending ? vlim::HistoryOrder::Ascending : vlim::HistoryOrder::Descending;
}

// The engine's form of a look-up result: the message, none, or the error.
vlim::StoredMessageCallback store_lookup_callback(void* context, VlimMessageCallback callback) {
  // Folds the engine's two values into the one result the host callback takes. The code is read
  // first, and on failure the message is dropped even if one came along. Success without a message
  // is not an error: the empty optional is passed on, so the host can tell "not stored" from
  // "look-up failed".
  return [to_host = vlim::ffi::message_record_callback(context, callback)](
             vlim::EngineError code, std::optional<vlim::MessageBox> message) mutable {
    if (code != vlim::EngineError::Success) return to_host(std::unexpected(code));
    to_host(std::move(message));
  };
}

// Gives the page and search functions below one place where a host's list callback is wrapped. A
// change to how lists are delivered to the host belongs here and not in the single functions.
vlim::MessageListCallback store_list_callback(void* context, VlimMessageListCallback callback) {
  return ContextPtr(context).get_multiple_message_callback(callback);
}

}  // namespace

extern "C" {

// The result arrives through callback and not as a return value: a refusal through deliver_error,
// anything else through the look-up wrapper. A uid that is well formed but unknown is no refusal
// here; it takes the engine's path.
void vlim_engine_get_local_message_by_uid(VlimEngine* engine, const char* message_uid,
                                          void* context, VlimMessageCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_local_message_by_uid", context, callback, [&] {
    auto uid = to_cow(message_uid);
    if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                         {!uid, VlimEngineError_InvalidArgumentMessageUid}})) {
      return deliver_error(context, callback, code);
    }
    engine->sync.get_local_message_by_uid(std::move(*uid),
                                          store_lookup_callback(context, callback));
  });
}

void vlim_engine_get_local_message_by_id(VlimEngine* engine, int64_t message_id, void* context,
                                         VlimMessageCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_local_message_by_id", context, callback, [&] {
    // The id has no rule of its own here, so 0 or a negative id goes to the engine as a look-up.
    // The page around an id, further down, refuses the same values before it makes its call.
    if (engine == nullptr) return deliver_error(context, callback, kStoreNoEngine);
    engine->sync.get_local_message_by_id(message_id, store_lookup_callback(context, callback));
  });
}

// Reads a page around a point in time, with separate counts for the messages before and after it.
// Either count may be 0, and so may both; only a negative one is refused. send_time is not checked
// and reaches the engine as given.
void vlim_engine_get_local_history_messages_by_time(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    const char* const* object_names, int32_t object_name_count, int64_t send_time,
    int32_t before_count, int32_t after_count, void* context, VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_local_history_messages_by_time", context, callback, [&] {
    auto target = to_cow(target_id);
    if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                         {!target, kStoreNoTarget},
                                         {before_count < 0 || after_count < 0, kStoreBadCount}})) {
      return deliver_error(context, callback, code);
    }
    // The casts to uint32_t depend on the check above: a before_count of -1 would otherwise become
    // 4294967295 and ask for a nearly endless page. The object names are a filter the host may
    // leave out, so they pass through optional_texts and have no entry among the refusals.
    engine->sync.get_local_history_messages_by_time(
        to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
        optional_texts(object_names, object_name_count), send_time,
        static_cast<std::uint32_t>(before_count), static_cast<std::uint32_t>(after_count),
        store_list_callback(context, callback));
  });
}

void vlim_engine_get_local_history_messages_by_senders(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    const char* const* sender_ids, int32_t sender_id_count, const char* const* object_names,
    int32_t object_name_count, int32_t count, int64_t start_time, bool order, void* context,
    VlimMessageListCallback callback) {
  vlim::ffi::queued_call(
      "vlim_engine_get_local_history_messages_by_senders", context, callback, [&] {
        auto target = to_cow(target_id);
        // The sender list is converted with to_string_vec, whose failure is a refusal, while the
        // object names use optional_texts and can't refuse the call. A host must therefore name
        // its senders but may leave out the object names.
        auto senders = vlim::ffi::to_string_vec(sender_ids, sender_id_count);
        // The order decides which code a host sees when several arguments are wrong: a bad sender
        // list together with a count of -1 is answered with
        // VlimEngineError_InvalidArgumentSenderId. A count or start_time of 0 passes.
        if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                             {!target, kStoreNoTarget},
                                             {!senders, VlimEngineError_InvalidArgumentSenderId},
                                             {count < 0, kStoreBadCount},
                                             {start_time < 0, kStoreBadTime}})) {
          return deliver_error(context, callback, code);
        }
        // Here the count widens to uint64_t, where the pages around a time or an id use uint32_t.
        // The refusal of negative counts matters just as much: -1 would turn into
        // 18446744073709551615.
        engine->sync.get_local_history_messages_by_senders(
            to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
            std::move(*senders), optional_texts(object_names, object_name_count),
            static_cast<std::uint64_t>(count), start_time, order,
            store_list_callback(context, callback));
      });
}

// Works like the page by time but is anchored on a stored message's local id. The anchor must be
// at least 1, and that is tested before the two counts, so an id of 0 with a before_count of -1 is
// answered with VlimEngineError_InvalidArgumentMessageId.
void vlim_engine_get_local_history_messages_by_id(VlimEngine* engine, int32_t conv_type,
                                                  const char* target_id, const char* channel_id,
                                                  const char* const* object_names,
                                                  int32_t object_name_count, int64_t message_id,
                                                  int32_t before_count, int32_t after_count,
                                                  void* context, VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_local_history_messages_by_id", context, callback, [&] {
    auto target = to_cow(target_id);
    if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                         {!target, kStoreNoTarget},
                                         {message_id < 1, VlimEngineError_InvalidArgumentMessageId},
                                         {before_count < 0 || after_count < 0, kStoreBadCount}})) {
      return deliver_error(context, callback, code);
    }
    // message_id takes the place that send_time has in the page by time, and both are int64_t. The
    // compiler would not notice a mix-up of the two calls' arguments, so check the engine
    // function's name when copying from one to the other.
    engine->sync.get_local_history_messages_by_id(
        to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
        optional_texts(object_names, object_name_count), message_id,
        static_cast<std::uint32_t>(before_count), static_cast<std::uint32_t>(after_count),
        store_list_callback(context, callback));
  });
}

// Unlike the local pages, a pull of nothing is refused here.
void vlim_engine_get_remote_history_messages(VlimEngine* engine, int32_t conv_type,
                                             const char* target_id, const char* channel_id,
                                             int64_t send_time, int32_t count, bool order,
                                             bool exclude_local, void* context,
                                             VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_remote_history_messages", context, callback, [&] {
    auto target = to_cow(target_id);
    // The time is tested before the count, so a send_time of -1 with a count of 0 is answered with
    // kStoreBadTime. A count of 1 is the smallest that passes, and a send_time of 0 is accepted.
    if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                         {!target, kStoreNoTarget},
                                         {send_time < 0, kStoreBadTime},
                                         {count <= 0, kStoreBadCount}})) {
      return deliver_error(context, callback, code);
    }
    // order is turned into a HistoryOrder, while exclude_local stays a bool. The two flags stand
    // side by side in the C signature, and swapping them there would still compile, so keep their
    // order when editing.
    engine->sync.get_remote_history_messages(
        to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
        send_time, static_cast<std::uint32_t>(count), store_read_order(order), exclude_local,
        store_list_callback(context, callback));
  });
}

// Searches one conversation for a keyword. A negative start_time goes through to the engine,
// although the variants by object name, time and user id refuse it; a host that moves between them
// can meet a refusal it did not get here.
void vlim_engine_search_local_messages(VlimEngine* engine, int32_t conv_type, const char* target_id,
                                       const char* channel_id, const char* keyword, int32_t count,
                                       int64_t start_time, void* context,
                                       VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_search_local_messages", context, callback, [&] {
    auto target = to_cow(target_id);
    auto words = to_cow(keyword);
    // A keyword that gives no value is refused with its own code, after the engine and the target
    // but before the count. Both conversions above run even when the engine is null, as neither
    // needs it.
    if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                         {!target, kStoreNoTarget},
                                         {!words, kStoreNoKeyword},
                                         {count < 0, kStoreBadCount}})) {
      return deliver_error(context, callback, code);
    }
    engine->sync.search_local_messages(to_conversation_type(conv_type), std::move(*target),
                                       to_string_or_empty(channel_id), std::move(*words),
                                       static_cast<std::uint64_t>(count), start_time,
                                       store_list_callback(context, callback));
  });
}

// Adds an optional filter on object names to the keyword search. The keyword stays required even
// when names are given, so this can't be used to list messages by object name alone with a null
// keyword.
void vlim_engine_search_local_messages_by_object_name(
    VlimEngine* engine, int32_t conv_type, const char* target_id, const char* channel_id,
    const char* keyword, const char* const* object_names, int32_t object_name_count, int32_t count,
    int64_t start_time, void* context, VlimMessageListCallback callback) {
  vlim::ffi::queued_call(
      "vlim_engine_search_local_messages_by_object_name", context, callback, [&] {
        auto target = to_cow(target_id);
        auto words = to_cow(keyword);
        if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                             {!target, kStoreNoTarget},
                                             {!words, kStoreNoKeyword},
                                             {count < 0, kStoreBadCount},
                                             {start_time < 0, kStoreBadTime}})) {
          return deliver_error(context, callback, code);
        }
        // The object names are converted only now, after the checks, because their outcome can't
        // refuse the call. Target and keyword had to be converted earlier, as their outcome is
        // part of the checks.
        engine->sync.search_local_messages_by_object_name(
            to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
            std::move(*words), optional_texts(object_names, object_name_count),
            static_cast<std::uint64_t>(count), start_time, store_list_callback(context, callback));
      });
}

// Narrows the keyword search to a span of time and adds an offset for paging. The two times share
// one code, so kStoreBadTime doesn't tell the host which of them was negative.
void vlim_engine_search_local_messages_by_time(VlimEngine* engine, int32_t conv_type,
                                               const char* target_id, const char* channel_id,
                                               const char* keyword, int32_t count,
                                               int64_t start_time, int64_t end_time, int64_t offset,
                                               void* context, VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_search_local_messages_by_time", context, callback, [&] {
    auto target = to_cow(target_id);
    auto words = to_cow(keyword);
    // The times are tested one at a time and not against each other: a start of 2000 with an end
    // of 1000 passes and is left to the engine. The offset may be 0 and is tested last, so its
    // code shows that everything before it was accepted.
    if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                         {!target, kStoreNoTarget},
                                         {!words, kStoreNoKeyword},
                                         {count < 0, kStoreBadCount},
                                         {start_time < 0 || end_time < 0, kStoreBadTime},
                                         {offset < 0, VlimEngineError_InvalidArgumentOffset}})) {
      return deliver_error(context, callback, code);
    }
    // start_time, end_time and offset are neighbours of the same type, so the compiler accepts
    // them in any order. They have to match the engine function's parameters by position.
    engine->sync.search_local_messages_by_time(
        to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
        std::move(*words), static_cast<std::uint64_t>(count), start_time, end_time, offset,
        store_list_callback(context, callback));
  });
}

// Filters by user and not by text: there is no keyword parameter, and the user id takes its place
// as the required argument. A missing one is reported as
// VlimEngineError_InvalidArgumentUserIdEmpty.
void vlim_engine_search_local_messages_by_user_id(VlimEngine* engine, int32_t conv_type,
                                                  const char* target_id, const char* channel_id,
                                                  const char* user_id, int32_t count,
                                                  int64_t start_time, void* context,
                                                  VlimMessageListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_search_local_messages_by_user_id", context, callback, [&] {
    auto target = to_cow(target_id);
    auto user = to_cow(user_id);
    if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                         {!target, kStoreNoTarget},
                                         {!user, VlimEngineError_InvalidArgumentUserIdEmpty},
                                         {count < 0, kStoreBadCount},
                                         {start_time < 0, kStoreBadTime}})) {
      return deliver_error(context, callback, code);
    }
    engine->sync.search_local_messages_by_user_id(
        to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
        std::move(*user), static_cast<std::uint64_t>(count), start_time,
        store_list_callback(context, callback));
  });
}

// The target, channel and object-name lists are optional; a null keyword is
// the empty keyword.
void vlim_engine_search_local_messages_by_multiple_conversations(
    VlimEngine* engine, const int32_t* conv_types, int32_t conv_type_count,
    const char* const* target_ids, int32_t target_id_count, const char* const* channel_ids,
    int32_t channel_id_count, const char* const* object_names, int32_t object_name_count,
    const char* keyword, int32_t count, int64_t start_time, bool order, void* context,
    VlimMessageListCallback callback) {
  vlim::ffi::queued_call(
      "vlim_engine_search_local_messages_by_multiple_conversations", context, callback, [&] {
        // The conversation types are the only list that must be there; a null array or a count of
        // 0 is refused. The lengths of the type, target and channel lists are not compared, so 2
        // types with 5 targets pass this check.
        if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                             {conv_types == nullptr || conv_type_count <= 0,
                                              VlimEngineError_InvalidArgumentConversationTypeVec},
                                             {count < 0, kStoreBadCount},
                                             {start_time < 0, kStoreBadTime}})) {
          return deliver_error(context, callback, code);
        }
        std::vector<vlim::ConversationType> types;
        // The cast relies on conv_type_count being at least 1, as a negative value would become a
        // huge size. The loop keeps the host's order and any duplicates, so the engine gets as
        // many types as the host sent.
        types.reserve(static_cast<std::size_t>(conv_type_count));
        for (std::int32_t i = 0; i < conv_type_count; ++i) {
          types.push_back(to_conversation_type(conv_types[i]));
        }
        // The keyword is converted in place because its failure can't refuse the call: value_or
        // puts an empty string where the other searches would answer with kStoreNoKeyword. The
        // three text lists are passed side by side with the same kind of argument, so their order
        // must follow targets, channels, object names.
        engine->sync.search_local_messages_by_multiple_conversations(
            std::move(types), optional_texts(target_ids, target_id_count),
            optional_texts(channel_ids, channel_id_count),
            optional_texts(object_names, object_name_count),
            to_cow(keyword).value_or(std::string()), static_cast<std::uint64_t>(count), start_time,
            order, store_list_callback(context, callback));
      });
}

}  // extern "C"
