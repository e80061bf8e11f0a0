// The stored messages a host changes: clearing local and kept history,
// inserting messages it got elsewhere, deleting local and kept messages, and
// editing one message's expansion, statuses, content and extra. Each
// function checks its arguments in a fixed order, hands a refusal to the
// process-wide pool in its callback's own form, and otherwise makes exactly
// one queued call on the engine. A message array is converted whole before
// the call: one element that does not convert refuses the array.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_def/kv_info.h"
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
using vlim::ffi::done_code_callback;
using vlim::ffi::ErrorRecord;
using vlim::ffi::first_refusal;
using vlim::ffi::kStoreBadId;
using vlim::ffi::kStoreNoEngine;
using vlim::ffi::kStoreNoTarget;
using vlim::ffi::to_conversation_type;
using vlim::ffi::to_cow;
using vlim::ffi::to_string_or_empty;

// The code for a message array that is null or has a count below 1. The batch insert and the
// remote delete share it, so a host gets the same number from both. A single null message is
// another refusal: the one-message insert answers it with VlimEngineError_InvalidArgumentMessage.
constexpr std::int32_t kStoreNoMessages = VlimEngineError_InvalidArgumentMessageVec;

// The seven sent statuses; any other number is refused, not rounded to one
// the host did not ask for.
std::optional<vlim::SentStatus> store_sent_status(std::int32_t number) noexcept {
  // The accepted numbers step by ten with nothing in between: 30 gives SENT, while 0, 35 and 80
  // fall to the default and give no value. vlim_engine_set_message_sent_status turns that empty
  // result into its status refusal, so a status added to the engine's enum can't be set from C
  // until it has a case here.
  switch (number) {
    case 10: return vlim::SentStatus::SENDING;
    case 20: return vlim::SentStatus::FAILED;
    case 30: return vlim::SentStatus::SENT;
    case 40: return vlim::SentStatus::RECEIVED;
    case 50: return vlim::SentStatus::READ;
    case 60: return vlim::SentStatus::DESTROYED;
    case 70: return vlim::SentStatus::CANCELED;
    default: return std::nullopt;
  }
}

// An argument error whose record this thread writes before the delivery is
// queued.
template <class... Rest>
void store_refuse_here(void* context, void (*callback)(void*, std::int32_t, Rest...),
                       std::int32_t code) {
  // Goes together with ErrorRecord::None in the next statement: the record exists by then, so the
  // delivery is told to bring none. The order matters, since the host may look for the record as
  // soon as its callback runs.
  vlim::ffi::write_argument_error(code);
  deliver_error(context, callback, code, ErrorRecord::None);
}

}  // namespace

extern "C" {

// Clears the local history of one conversation, named by type, target and channel. A missing
// target is refused, but a missing channel is not: it goes on as an empty string. A send_time of 0
// passes the check and its meaning is left to the engine; -1 is refused.
void vlim_engine_clean_local_history_messages(VlimEngine* engine, int32_t conv_type,
                                              const char* target_id, const char* channel_id,
                                              int64_t send_time, void* context,
                                              VlimCodeCallback callback) {
  // The body captures the parameters by reference, so it is valid only while this function is
  // still on the stack. Whatever has to outlive the call, such as the strings and the callback
  // wrapper, must be handed to the engine as a value and not as a reference to a local.
  vlim::ffi::queued_call("vlim_engine_clean_local_history_messages", context, callback, [&] {
    auto target = to_cow(target_id);
    // The conditions in the braces are all evaluated before first_refusal picks a code, so none of
    // them may read through engine or another pointer that an earlier entry tests. The order of
    // the entries decides the answer: with a null engine and a time of -1 the host gets
    // kStoreNoEngine.
    if (const auto code =
            first_refusal({{engine == nullptr, kStoreNoEngine},
                           {!target, kStoreNoTarget},
                           {send_time < 0, VlimEngineError_InvalidArgumentTimestamp}})) {
      return deliver_error(context, callback, code);
    }
    // The dereference of target relies on the refusal above: an empty optional has returned by
    // now. The same holds for each converted argument that is moved out below its check in the
    // later functions.
    engine->sync.clean_local_history_messages(to_conversation_type(conv_type), std::move(*target),
                                              to_string_or_empty(channel_id), send_time,
                                              ContextPtr(context).code_callback(callback));
  });
}

// Takes the same arguments as the local clear but has one rule fewer: send_time isn't checked
// here, so a value of -1, which the local clear refuses, reaches the engine as given.
void vlim_engine_clean_remote_history_messages(VlimEngine* engine, int32_t conv_type,
                                               const char* target_id, const char* channel_id,
                                               int64_t send_time, void* context,
                                               VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_clean_remote_history_messages", context, callback, [&] {
    auto target = to_cow(target_id);
    if (const auto code =
            first_refusal({{engine == nullptr, kStoreNoEngine}, {!target, kStoreNoTarget}})) {
      return deliver_error(context, callback, code);
    }
    engine->sync.clean_remote_history_messages(to_conversation_type(conv_type), std::move(*target),
                                               to_string_or_empty(channel_id), send_time,
                                               done_code_callback(context, callback));
  });
}

// Inserts a batch in a single engine call, so the host gets one code for the whole array and no
// code per message. An empty batch counts as a mistake and not as a success: a valid pointer with
// a count of 0 is refused just like a null pointer.
void vlim_engine_insert_local_messages(VlimEngine* engine, const VlimMessageBox* messages,
                                       int32_t count, void* context, VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_insert_local_messages", context, callback, [&] {
    if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                         {messages == nullptr || count <= 0, kStoreNoMessages}})) {
      return deliver_error(context, callback, code);
    }
    // Must stay below the refusal check, because the conversion takes engine->sync and reads count
    // elements from messages. Both are known to be usable only once the null and count tests have
    // passed.
    auto converted = vlim::ffi::to_engine_messages(messages, count, engine->sync);
    // A failed conversion goes out through deliver_element_refusal and not deliver_error, since
    // the error comes from an element of the array and not from one of the arguments checked
    // above. Nothing has been queued on the engine at this point, so no part of the batch is
    // inserted.
    if (!converted) {
      return vlim::ffi::deliver_element_refusal(context, callback, converted.error());
    }
    engine->sync.insert_local_messages(std::move(*converted),
                                       ContextPtr(context).code_callback(callback));
  });
}

// The stored copy comes on the engine's callback pool and is handed on to
// CB_POOL, counted against the engine so that its destroy waits for it.
void vlim_engine_insert_local_message(VlimEngine* engine, const VlimMessageBox* message,
                                      void* context, VlimMessageCallback callback) {
  vlim::ffi::blocking_queued_call("vlim_engine_insert_local_message", context, callback, [&] {
    // The null test on message has to come before the conversion, which binds a reference to
    // *message.
    if (const auto code =
            first_refusal({{engine == nullptr, kStoreNoEngine},
                           {message == nullptr, VlimEngineError_InvalidArgumentMessage}})) {
      return deliver_error(context, callback, code);
    }
    // The conversion wrote its record already, where its rule has one.
    auto converted = vlim::ffi::to_engine(*message, engine->sync, /*array_mode=*/false);
    if (!converted) return deliver_error(context, callback, converted.error(), ErrorRecord::None);
    // The argument is moved into the engine, so the host's stored message comes from the result
    // and not from what was passed in. The outer callback moves to_host into the reposted one and
    // is left with an empty shell, which is why both lambdas are mutable and why the engine may
    // run the outer one just once.
    engine->sync.insert_local_message(
        std::move(*converted),
        [handle = engine, to_host = vlim::ffi::message_record_callback(context, callback)](
            vlim::Result<vlim::MessageBox> stored) mutable {
          handle->repost([to_host = std::move(to_host), stored = std::move(stored)]() mutable {
            // Both branches bring the result into the form message_record_callback expects, an
            // error or an optional message. That form also serves look-ups, where the optional may
            // be empty; after an insert that succeeded it holds the stored message.
            if (!stored) return to_host(std::unexpected(stored.error()));
            to_host(std::optional<vlim::MessageBox>(std::move(*stored)));
          });
        });
  });
}

// Names a whole conversation and takes no time limit, unlike the local clear. To delete chosen
// messages by their local ids, a host uses vlim_engine_delete_local_messages_by_ids.
void vlim_engine_delete_local_messages(VlimEngine* engine, int32_t conv_type, const char* target_id,
                                       const char* channel_id, void* context,
                                       VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_delete_local_messages", context, callback, [&] {
    auto target = to_cow(target_id);
    if (const auto code =
            first_refusal({{engine == nullptr, kStoreNoEngine}, {!target, kStoreNoTarget}})) {
      return deliver_error(context, callback, code);
    }
    engine->sync.delete_local_messages(to_conversation_type(conv_type), std::move(*target),
                                       to_string_or_empty(channel_id),
                                       ContextPtr(context).code_callback(callback));
  });
}

// A null array or a count below 1 is an empty list, which the engine
// refuses with its own code.
void vlim_engine_delete_local_messages_by_ids(VlimEngine* engine, const int64_t* message_ids,
                                              int32_t count, void* context,
                                              VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_delete_local_messages_by_ids", context, callback, [&] {
    if (engine == nullptr) return deliver_error(context, callback, kStoreNoEngine);
    std::vector<std::int64_t> ids;
    // The guard keeps the pointer arithmetic valid: with a count of 3 the range covers elements 0
    // to 2, while a count of -1 would put the end before the start. The ids are copied, so the
    // host may free its array once the function has returned.
    if (message_ids != nullptr && count > 0) ids.assign(message_ids, message_ids + count);
    engine->sync.delete_local_messages_by_ids(std::move(ids),
                                              ContextPtr(context).code_callback(callback));
  });
}

void vlim_engine_delete_remote_messages(VlimEngine* engine, int32_t conv_type,
                                        const char* target_id, const char* channel_id,
                                        const VlimMessageBox* messages, int32_t count,
                                        bool delete_local, void* context,
                                        VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_delete_remote_messages", context, callback, [&] {
    auto target = to_cow(target_id);
    // The message array is tested before the target here, so a call that lacks both is answered
    // with kStoreNoMessages. Moving the entries would change the code a host sees for such a call.
    if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                         {messages == nullptr || count <= 0, kStoreNoMessages},
                                         {!target, kStoreNoTarget}})) {
      return deliver_error(context, callback, code);
    }
    auto converted = vlim::ffi::to_engine_messages(messages, count, engine->sync);
    if (!converted) {
      return vlim::ffi::deliver_element_refusal(context, callback, converted.error());
    }
    // delete_local is passed on untouched; whether the local copies go too is settled in the
    // engine, and no second call is made from here.
    engine->sync.delete_remote_messages(to_conversation_type(conv_type), std::move(*target),
                                        to_string_or_empty(channel_id), std::move(*converted),
                                        delete_local, done_code_callback(context, callback));
  });
}

void vlim_engine_update_message_expansion(VlimEngine* engine,
                                          const VlimMessageExpansionKvInfo* entries, int32_t count,
                                          const char* message_uid, void* context,
                                          VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_update_message_expansion", context, callback, [&] {
    // The checks run one by one instead of through first_refusal because they differ in delivery:
    // a bad engine or count has its record written on this thread by store_refuse_here, while a
    // bad uid leaves the record to deliver_error.
    if (engine == nullptr) return store_refuse_here(context, callback, kStoreNoEngine);
    if (entries == nullptr || count <= 0) {
      return store_refuse_here(context, callback, VlimEngineError_InvalidArgumentCount);
    }
    auto uid = to_cow(message_uid);
    if (!uid) return deliver_error(context, callback, VlimEngineError_InvalidArgumentMessageUid);
    std::vector<vlim::MessageExpansionKvInfo> list;
    // Relies on count being at least 1. A negative count cast to size_t would become a huge number
    // and make reserve throw.
    list.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) list.push_back(vlim::ffi::to_engine(entries[i]));
    engine->sync.update_message_expansion(std::move(list), std::move(*uid),
                                          done_code_callback(context, callback));
  });
}

void vlim_engine_remove_message_expansion(VlimEngine* engine, const char* const* keys,
                                          int32_t count, const char* message_uid, void* context,
                                          VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_remove_message_expansion", context, callback, [&] {
    if (engine == nullptr) return deliver_error(context, callback, kStoreNoEngine);
    auto list = vlim::ffi::to_string_vec(keys, count);
    // The key list is judged by to_string_vec and not by a count test, and a refused list is
    // reported under the count code. It comes before the uid, so a call with both wrong gets the
    // count code.
    if (!list) return store_refuse_here(context, callback, VlimEngineError_InvalidArgumentCount);
    auto uid = to_cow(message_uid);
    if (!uid) return deliver_error(context, callback, VlimEngineError_InvalidArgumentMessageUid);
    engine->sync.remove_message_expansion(std::move(*list), std::move(*uid),
                                          done_code_callback(context, callback));
  });
}

void vlim_engine_set_message_sent_status(VlimEngine* engine, int64_t message_id,
                                         int32_t sent_status, void* context,
                                         VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_set_message_sent_status", context, callback, [&] {
    // The number is converted before the engine is tested, which does no harm as the conversion
    // touches nothing but the number. An id of 0 together with a status of 35 is answered with
    // kStoreBadId, because the id entry stands first.
    const auto status = store_sent_status(sent_status);
    if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                         {message_id <= 0, kStoreBadId},
                                         {!status, VlimEngineError_InvalidArgumentSentStatus}})) {
      return deliver_error(context, callback, code);
    }
    engine->sync.set_message_sent_status(message_id, *status,
                                         ContextPtr(context).code_callback(callback));
  });
}

void vlim_engine_set_message_received_status(VlimEngine* engine, int64_t message_id,
                                             const VlimReceivedStatus* received_status,
                                             void* context, VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_set_message_received_status", context, callback, [&] {
    if (const auto code = first_refusal(
            {{engine == nullptr, kStoreNoEngine},
             {message_id <= 0, kStoreBadId},
             {received_status == nullptr, VlimEngineError_InvalidParameterReceivedStatus}})) {
      return deliver_error(context, callback, code);
    }
    // Each C flag is compared with 0, so a host that sends 2 or 255 gets true just as with 1. All
    // five are set, which means the call replaces the flags as a group: a host that wants to
    // change one must fill in the others with their present values.
    vlim::ReceivedStatus flags;
    flags.is_read = received_status->is_read != 0;
    flags.is_listened = received_status->is_listened != 0;
    flags.is_download = received_status->is_download != 0;
    flags.is_retrieved = received_status->is_retrieved != 0;
    flags.is_multiple_received = received_status->is_multiple_received != 0;
    engine->sync.set_message_received_status(message_id, flags,
                                             ContextPtr(context).code_callback(callback));
  });
}

void vlim_engine_set_message_content(VlimEngine* engine, int64_t message_id, const char* content,
                                     const char* object_name, const char* search_text,
                                     void* context, VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_set_message_content", context, callback, [&] {
    auto json = to_cow(content);
    auto name = to_cow(object_name);
    // Content and object name are both required, so a host can't change one and leave out the
    // other to keep it. The search text is optional and goes on as an empty string when missing.
    if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                         {message_id < 1, kStoreBadId},
                                         {!json, VlimEngineError_InvalidArgumentMessageContent},
                                         {!name, VlimEngineError_InvalidArgumentObjectName}})) {
      return deliver_error(context, callback, code);
    }
    engine->sync.set_message_content(message_id, std::move(*json), std::move(*name),
                                     to_string_or_empty(search_text),
                                     ContextPtr(context).code_callback(callback));
  });
}

void vlim_engine_set_message_extra(VlimEngine* engine, int64_t message_id, const char* extra,
                                   void* context, VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_set_message_extra", context, callback, [&] {
    auto text = to_cow(extra);
    // A null extra is refused and not read as a wish to clear the field. The text itself isn't
    // inspected here.
    if (const auto code = first_refusal({{engine == nullptr, kStoreNoEngine},
                                         {message_id <= 0, kStoreBadId},
                                         {!text, VlimEngineError_InvalidArgumentExtra}})) {
      return deliver_error(context, callback, code);
    }
    engine->sync.set_message_extra(message_id, std::move(*text),
                                   ContextPtr(context).code_callback(callback));
  });
}

}  // extern "C"
