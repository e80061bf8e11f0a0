// The conversation functions: typing statuses and their interval, one
// conversation and pages of them, clearing, removal and search, pinning and
// muting, the daily quiet hours and text drafts. Each checks its arguments
// in a fixed order, converts them and makes one call of the engine handle;
// its callback runs once, on the engine's callback pool for a result and on
// the process-wide pool for a refusal.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/quiet_hours.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_conversation_args.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "vlim.h"

namespace vlim::ffi {
namespace {

// The three page functions: the checks they share, in their order, then
// the one call, which differs only in what they pass on. `levels` (the
// muted page's array and count) is checked last.
void conversation_page(const char* function, VlimEngine* engine, const std::int32_t* types,
                       std::int32_t type_count, std::int64_t timestamp, std::int32_t count,
                       std::optional<bool> is_pinned, bool top_priority,
                       const std::optional<std::pair<const std::int32_t*, std::int32_t>>& levels,
                       void* context, VlimConversationListCallback callback) {
  // The body captures the parameters by reference, so it relies on being finished before
  // queued_call returns. Whatever the engine keeps for later is moved or copied into the arguments
  // of the engine call at the end. The other exports that use queued_call are built the same way.
  queued_call(function, context, callback, [&] {
    // checked_types is handed the context and callback, so when it comes back empty the refusal
    // has already been reported. The bare return matters: a second deliver_error here would run
    // the host's callback twice.
    auto type_list = checked_types(engine, types, type_count, context, callback);
    if (!type_list) return;
    // Zero is accepted as a timestamp; -1 and below are refused.
    if (timestamp < 0) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentTimestamp);
    }
    // This must come before the cast to an unsigned count further down. A count of -1 would
    // otherwise reach the engine as 18446744073709551615, a request for an almost endless page.
    if (count < 1) return deliver_error(context, callback, VlimEngineError_InvalidArgumentCount);
    // Stays empty for the two pages that have no mute levels, and is passed to the engine like
    // that.
    std::vector<PushNotificationMuteLevel> level_list;
    // The outer optional tells whether the page has a level filter, not whether the filter is
    // usable. The muted page engages it even for a null array or a count of 0, so those end in the
    // refusal below instead of passing as a page without a filter.
    if (levels) {
      const auto [array, level_count] = *levels;
      std::optional<std::vector<PushNotificationMuteLevel>> converted;
      // Three cases leave `converted` empty and share one error: a null array, a count below 1,
      // and an array that to_mute_level_vec gives no value for. The pointer and count are tested
      // first, so the conversion gets a real array and a positive length.
      if (array != nullptr && level_count > 0) converted = to_mute_level_vec(array, level_count);
      if (!converted) {
        return deliver_error(context, callback,
                             VlimEngineError_InvalidArgumentPushNotificationMuteLevel);
      }
      level_list = std::move(*converted);
    }
    // Pinning and levels are passed in different ways: an absent is_pinned stays nullopt, while
    // absent levels become an empty vector. The cast of count cannot change its value, since it is
    // at least 1 here.
    engine->sync.get_local_conversations_by_types(
        std::move(*type_list), std::string(), top_priority, timestamp,
        static_cast<std::uint64_t>(count), is_pinned, std::move(level_list),
        ContextPtr(context).get_local_conversations_callback(callback));
  });
}

}  // namespace
}  // namespace vlim::ffi

using vlim::ffi::ContextPtr;
using vlim::ffi::deliver_error;
using vlim::ffi::ErrorRecord;
using vlim::ffi::queued_call;
using vlim::ffi::to_conversation_type;
using vlim::ffi::to_cow;
using vlim::ffi::to_string_or_empty;

extern "C" {

// The checks stop at the first failure, in the order engine, target, object name. With a null
// engine and a null target the host therefore hears about the engine alone. The channel is
// optional: to_string_or_empty replaces a missing one, so no channel error can come from here.
void vlim_engine_send_typing_status(VlimEngine* engine, int32_t conv_type, const char* target_id,
                                    const char* channel_id, const char* typing_object_name,
                                    void* context, VlimCodeCallback callback) {
  queued_call("vlim_engine_send_typing_status", context, callback, [&] {
    // Has to stand before the rest, because engine->sync is reached through this pointer.
    if (engine == nullptr) {
      return vlim::ffi::deliver_error_recorded_here(context, callback,
                                                    VlimEngineError_InvalidArgumentEngineSync);
    }
    auto target = to_cow(target_id);
    if (!target) return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
    auto name = to_cow(typing_object_name);
    if (!name) return deliver_error(context, callback, VlimEngineError_InvalidArgumentObjectName);
    // conv_type goes through to_conversation_type without a check of its own, so an odd number is
    // not refused here. The converted strings are moved, and neither is used after this call.
    engine->sync.send_typing_status(to_conversation_type(conv_type), std::move(*target),
                                    to_string_or_empty(channel_id), std::move(*name),
                                    ContextPtr(context).code_callback(callback));
  });
}

// Blocking: the engine's job calls back on the job thread before this
// returns. On an engine thread it would wait for itself, so it is refused
// there; a result the engine could not give (it ended) still reaches the
// callback once, through the process-wide pool.
void vlim_engine_set_typing_status_interval(VlimEngine* engine, int32_t interval_ms, void* context,
                                            VlimCodeCallback callback) {
  queued_call("vlim_engine_set_typing_status_interval", context, callback, [&] {
    if (engine == nullptr) {
      return vlim::ffi::deliver_error_recorded_here(context, callback,
                                                    VlimEngineError_InvalidArgumentEngineSync);
    }
    // An interval of 0 is let through. Negative values must stop here because of the cast to
    // uint32_t below, where -1 would become 4294967295 milliseconds, about 49.7 days.
    if (interval_ms < 0) {
      return vlim::ffi::deliver_error_recorded_here(context, callback,
                                                    VlimEngineError_InvalidArgumentTimeInterval);
    }
    // Comes after the argument checks, so a negative interval on an engine thread is still
    // reported as a bad interval. It must come before the engine call, which is the step that
    // blocks.
    if (vlim::ffi::blocking_refused()) {
      return deliver_error(context, callback, VlimEngineError_NotSupportedYet);
    }
    // The flag is written on the job thread and read on this one, hence atomic. It is held by a
    // shared_ptr so that the closure given to the engine still has a valid flag if it outlives
    // this frame.
    auto called = std::make_shared<std::atomic<bool>>(false);
    auto to_host = ContextPtr(context).code_callback(callback);
    const auto set = engine->sync.set_typing_status_interval(
        static_cast<std::uint32_t>(interval_ms),
        [called, to_host = std::move(to_host)](vlim::EngineError outcome) mutable {
          // Set before the host is called, so that the flag already covers a delivery that has
          // begun.
          called->store(true);
          to_host(outcome);
        });
    // Both halves are needed. If the closure ran and reported a failure, `set` may hold an error
    // too, and without the flag the host would be called twice. If `set` failed and the closure
    // did not run, this is the host's sole answer. If `set` succeeded, nothing is added here.
    if (!set && !called->load()) {
      deliver_error(context, callback, vlim::ffi::to_c_error(set.error()), ErrorRecord::None);
    }
  });
}

// Looks up one conversation. A missing target is refused, whereas a missing channel is replaced by
// to_string_or_empty and the lookup goes ahead.
void vlim_engine_get_local_conversation(VlimEngine* engine, int32_t conv_type,
                                        const char* target_id, const char* channel_id,
                                        void* context, VlimConversationCallback callback) {
  queued_call("vlim_engine_get_local_conversation", context, callback, [&] {
    if (engine == nullptr) {
      return vlim::ffi::deliver_error_recorded_here(context, callback,
                                                    VlimEngineError_InvalidArgumentEngineSync);
    }
    auto target = to_cow(target_id);
    if (!target) return deliver_error(context, callback, VlimEngineError_InvalidArgumentTargetId);
    // record_callback is given a pair that belongs together: ConvertRecord to build the
    // VlimConversation from the engine's value and ReleaseConverted to release what was built. A
    // change in what one of them allocates has to be matched in the other.
    engine->sync.get_local_conversation(
        to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
        ContextPtr(context).record_callback<VlimConversation, vlim::Conversation>(
            callback, vlim::ffi::ConvertRecord{}, vlim::ffi::ReleaseConverted{}));
  });
}

// The general page: nullopt leaves the pin state open, top_priority is true, and the last nullopt
// skips the level check altogether.
void vlim_engine_get_local_conversations_by_page(VlimEngine* engine, const int32_t* conv_types,
                                                 int32_t conv_type_count, int64_t timestamp,
                                                 int32_t count, void* context,
                                                 VlimConversationListCallback callback) {
  vlim::ffi::conversation_page("vlim_engine_get_local_conversations_by_page", engine, conv_types,
                               conv_type_count, timestamp, count, std::nullopt, true, std::nullopt,
                               context, callback);
}

// is_pinned arrives at the engine as a filled optional, so false is an explicit request and not
// the same as the nullopt of the other two pages. This is also the one page of the three that
// passes top_priority as false.
void vlim_engine_get_local_pin_conversations_by_page(VlimEngine* engine, const int32_t* conv_types,
                                                     int32_t conv_type_count, int64_t timestamp,
                                                     int32_t count, bool is_pinned, void* context,
                                                     VlimConversationListCallback callback) {
  vlim::ffi::conversation_page("vlim_engine_get_local_pin_conversations_by_page", engine,
                               conv_types, conv_type_count, timestamp, count, is_pinned, false,
                               std::nullopt, context, callback);
}

// Same settings as the general page, plus a level filter that the host must supply.
void vlim_engine_get_local_muted_conversations_by_page(VlimEngine* engine,
                                                       const int32_t* conv_types,
                                                       int32_t conv_type_count, int64_t timestamp,
                                                       int32_t count, const int32_t* levels,
                                                       int32_t level_count, void* context,
                                                       VlimConversationListCallback callback) {
  // The pair is built whatever the host passed, so null levels are refused and not ignored. As
  // levels are checked last, a call with count 0 and null levels reports the count.
  vlim::ffi::conversation_page("vlim_engine_get_local_muted_conversations_by_page", engine,
                               conv_types, conv_type_count, timestamp, count, std::nullopt, true,
                               std::pair{levels, level_count}, context, callback);
}

// Takes no timestamp or count, so the engine call is not bounded by a page size given here. The
// types are the sole argument that can be refused, together with the engine handle that
// checked_types also receives.
void vlim_engine_get_local_unread_conversation(VlimEngine* engine, const int32_t* conv_types,
                                               int32_t conv_type_count, void* context,
                                               VlimConversationListCallback callback) {
  queued_call("vlim_engine_get_local_unread_conversation", context, callback, [&] {
    auto types = vlim::ffi::checked_types(engine, conv_types, conv_type_count, context, callback);
    if (!types) return;
    engine->sync.get_local_unread_conversation(
        std::move(*types), ContextPtr(context).get_local_conversations_callback(callback));
  });
}

// The engine answers with a 64-bit number, which code_only_callback leaves out: the host gets a
// code and cannot tell from it how much was cleared. The template argument must match the engine's
// result type.
void vlim_engine_clear_local_conversations(VlimEngine* engine, const int32_t* conv_types,
                                           int32_t conv_type_count, void* context,
                                           VlimCodeCallback callback) {
  queued_call("vlim_engine_clear_local_conversations", context, callback, [&] {
    auto types = vlim::ffi::checked_types(engine, conv_types, conv_type_count, context, callback);
    if (!types) return;
    engine->sync.clear_local_conversations(
        std::move(*types), vlim::ffi::code_only_callback<std::uint64_t>(context, callback));
  });
}

// Follows the same pattern as clearing, but for named conversations: checked_ids validates and
// converts the array and reports its own refusal, and the engine's number is again reduced to a
// code.
void vlim_engine_remove_conversations(VlimEngine* engine, const VlimConversationIdentifier* ids,
                                      int32_t count, void* context, VlimCodeCallback callback) {
  queued_call("vlim_engine_remove_conversations", context, callback, [&] {
    auto list = vlim::ffi::checked_ids(engine, ids, count, context, callback);
    if (!list) return;
    engine->sync.remove_conversations(
        std::move(*list), vlim::ffi::code_only_callback<std::uint64_t>(context, callback));
  });
}

// The keyword is checked before the types, so a call that lacks both reports the keyword.
// checked_types takes the engine and the types in one step; using it here would put the types
// ahead of the keyword and change which error such a call gets.
void vlim_engine_search_local_conversations(VlimEngine* engine, const int32_t* conv_types,
                                            int32_t conv_type_count, const char* channel_id,
                                            const char* const* object_names,
                                            int32_t object_name_count, const char* keyword,
                                            void* context, VlimConversationListCallback callback) {
  queued_call("vlim_engine_search_local_conversations", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto word = to_cow(keyword);
    if (!word) return deliver_error(context, callback, VlimEngineError_InvalidArgumentKeyword);
    // Guards to_type_vec below, which is handed the raw pointer and count.
    if (conv_types == nullptr || conv_type_count < 1) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentConversationTypeVec);
    }
    // Object names are optional. When to_string_vec gives no value, an empty list is used and the
    // search goes ahead, so the host gets no error for a name list that could not be converted.
    auto names = vlim::ffi::to_string_vec(object_names, object_name_count)
                     .value_or(std::vector<std::string>{});
    engine->sync.search_local_conversations(
        vlim::ffi::to_type_vec(conv_types, conv_type_count), to_string_or_empty(channel_id),
        std::move(names), std::move(*word),
        ContextPtr(context).get_local_conversations_callback(callback));
  });
}

// The three flags are neighbouring bools and go to the engine in the same order. The compiler
// would not notice if two of them were swapped, here or in a host's call.
void vlim_engine_pin_conversations(VlimEngine* engine, const VlimConversationIdentifier* ids,
                                   int32_t count, bool is_pinned, bool need_created,
                                   bool need_update_time, void* context,
                                   VlimCodeCallback callback) {
  queued_call("vlim_engine_pin_conversations", context, callback, [&] {
    auto list = vlim::ffi::checked_ids(engine, ids, count, context, callback);
    if (!list) return;
    // The engine's result carries a list of conversation identifiers, but VlimCodeCallback has no
    // room for it, so the host learns the code and not the list.
    engine->sync.pin_conversations(
        std::move(*list), is_pinned, need_created, need_update_time,
        vlim::ffi::code_only_callback<std::vector<vlim::ConversationIdentifier>>(context,
                                                                                 callback));
  });
}

// Stricter than its neighbours: the channel goes through to_cow and is refused when it has no
// value. The mute-level and draft functions accept the same channel through to_string_or_empty, so
// a host cannot reuse their arguments here without a look.
void vlim_engine_get_local_conversation_pin_status(VlimEngine* engine, int32_t conv_type,
                                                   const char* target_id, const char* channel_id,
                                                   void* context, VlimBoolCallback callback) {
  queued_call("vlim_engine_get_local_conversation_pin_status", context, callback, [&] {
    auto target = vlim::ffi::checked_target(engine, target_id, context, callback);
    if (!target) return;
    auto channel = to_cow(channel_id);
    if (!channel) return deliver_error(context, callback, VlimEngineError_InvalidArgumentChannelId);
    engine->sync.get_local_conversation_pin_status(
        to_conversation_type(conv_type), std::move(*target), std::move(*channel),
        ContextPtr(context).value_callback<bool>(callback));
  });
}

// The identifiers are checked before the level, so a call with both wrong reports the identifiers.
void vlim_engine_mute_conversations(VlimEngine* engine, const VlimConversationIdentifier* ids,
                                    int32_t count, int32_t level, void* context,
                                    VlimCodeCallback callback) {
  queued_call("vlim_engine_mute_conversations", context, callback, [&] {
    auto list = vlim::ffi::checked_ids(engine, ids, count, context, callback);
    if (!list) return;
    // to_mute_level gives no value for a number it does not map, which stops the call before the
    // engine sees it. Dereferencing mute_level below depends on this check.
    const auto mute_level = vlim::ffi::to_mute_level(level);
    if (!mute_level) {
      return deliver_error(context, callback,
                           VlimEngineError_InvalidArgumentPushNotificationMuteLevel);
    }
    engine->sync.mute_conversations(
        std::move(*list), *mute_level,
        vlim::ffi::code_only_callback<std::vector<vlim::ConversationIdentifier>>(context,
                                                                                 callback));
  });
}

void vlim_engine_get_local_conversation_mute_level(VlimEngine* engine, int32_t conv_type,
                                                   const char* target_id, const char* channel_id,
                                                   void* context, VlimInt32Callback callback) {
  queued_call("vlim_engine_get_local_conversation_mute_level", context, callback, [&] {
    auto target = vlim::ffi::checked_target(engine, target_id, context, callback);
    if (!target) return;
    // The result closure is written out here because the level has to be turned into an int32_t on
    // the way. It captures context and callback by value, as it can run after this function has
    // returned and its parameters are gone.
    engine->sync.get_local_conversation_mute_level(
        to_conversation_type(conv_type), std::move(*target), to_string_or_empty(channel_id),
        [context, callback](vlim::Result<vlim::PushNotificationMuteLevel> level) {
          // A host may pass no callback; the engine call is still made and its result is dropped
          // here.
          if (callback == nullptr) return;
          // On failure the level argument is just a filler 0, so the host has to look at the code
          // before it uses the level. A success is code 0 followed by the real level.
          if (!level) return callback(context, vlim::ffi::to_c_error(level.error()), 0);
          callback(context, 0, level->to_i32());
        });
  });
}

// Checks run in the order engine, start time, span, level, and the first failure is the one
// reported. The start time is merely converted here, so its format is not examined before the
// engine gets it.
void vlim_engine_set_no_disturbing(VlimEngine* engine, const char* start_time, int32_t span_minutes,
                                   int32_t level, void* context, VlimCodeCallback callback) {
  queued_call("vlim_engine_set_no_disturbing", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto start = to_cow(start_time);
    if (!start) return deliver_error(context, callback, VlimEngineError_InvalidArgumentTimeString);
    // The shortest span accepted is 1 minute; 0 is refused, not taken as a way to switch the quiet
    // hours off, which has its own function below. No upper limit is applied here, and the cast to
    // unsigned relies on this check.
    if (span_minutes < 1) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentSpanMinutes);
    }
    const auto mute_level = vlim::ffi::to_mute_level(level);
    if (!mute_level) {
      return deliver_error(context, callback,
                           VlimEngineError_InvalidArgumentPushNotificationMuteLevel);
    }
    engine->sync.set_no_disturbing(std::move(*start), static_cast<std::uint32_t>(span_minutes),
                                   *mute_level,
                                   vlim::ffi::code_only_callback<void>(context, callback));
  });
}

// The handle is the sole thing to check. code_only_callback<void> matches an engine result that
// has no value, just success or an error.
void vlim_engine_unset_no_disturbing(VlimEngine* engine, void* context, VlimCodeCallback callback) {
  queued_call("vlim_engine_unset_no_disturbing", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    engine->sync.unset_no_disturbing(vlim::ffi::code_only_callback<void>(context, callback));
  });
}

void vlim_engine_get_no_disturbing(VlimEngine* engine, void* context,
                                   VlimNoDisturbingCallback callback) {
  queued_call("vlim_engine_get_no_disturbing", context, callback, [&] {
    if (engine == nullptr) {
      // ErrorRecord::None is passed for this refusal, while the setter and the unset function
      // above leave that argument at its default. Keep the difference in mind when copying a check
      // between them.
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync,
                           ErrorRecord::None);
    }
    engine->sync.get_no_disturbing(ContextPtr(context).no_disturbing_info_callback(callback));
  });
}

// checked_target covers the engine and the target, then the draft is checked. A missing channel is
// not an error, so saving and reading a draft treat it in the same way and address the same
// conversation.
void vlim_engine_save_text_message_draft(VlimEngine* engine, int32_t conv_type,
                                         const char* target_id, const char* channel_id,
                                         const char* draft, void* context,
                                         VlimCodeCallback callback) {
  queued_call("vlim_engine_save_text_message_draft", context, callback, [&] {
    auto target = vlim::ffi::checked_target(engine, target_id, context, callback);
    if (!target) return;
    auto text = to_cow(draft);
    // A draft without a value is refused, so a null draft should not be used as a request to
    // remove the saved one.
    if (!text) return deliver_error(context, callback, VlimEngineError_InvalidArgumentDraft);
    engine->sync.save_text_message_draft(to_conversation_type(conv_type), std::move(*target),
                                         to_string_or_empty(channel_id), std::move(*text),
                                         vlim::ffi::code_only_callback<void>(context, callback));
  });
}

void vlim_engine_get_text_message_draft(VlimEngine* engine, int32_t conv_type,
                                        const char* target_id, const char* channel_id,
                                        void* context, VlimTextCallback callback) {
  queued_call("vlim_engine_get_text_message_draft", context, callback, [&] {
    auto target = vlim::ffi::checked_target(engine, target_id, context, callback);
    if (!target) return;
    // The draft text returns through download_callback, a helper not specific to drafts, so a
    // change to how it hands text to a VlimTextCallback also affects this function.
    engine->sync.get_text_message_draft(to_conversation_type(conv_type), std::move(*target),
                                        to_string_or_empty(channel_id),
                                        ContextPtr(context).download_callback(callback));
  });
}

}  // extern "C"
