// Chat rooms, their key/value entries and the stored public-service
// accounts: joins, rejoins and quits, a room's member info, entries set,
// deleted and read, and the accounts read back. Each function checks its
// arguments in order, converts them and makes one call on the engine; its
// result reaches the host on the engine's callback pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/engine_def/chatroom_info.h"
#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/history_order.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_done_callback.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/module/public_service/public_service_info.h"
#include "vlim.h"

namespace {

using vlim::ffi::deliver_error;
using vlim::ffi::ErrorRecord;

// The result of a join as the host takes it: the joined record lives on
// the stack of the call.
vlim::UniqueFunction<void(vlim::Result<vlim::ChatroomJoinedInfo>)> room_joined_callback(
    void* context, VlimChatroomJoinedCallback callback) {
  // The closure copies the two host pointers and owns nothing behind them, so whatever context
  // points to has to stay valid until the result arrives. A null callback drops the result before
  // anything is converted.
  return [context, callback](vlim::Result<vlim::ChatroomJoinedInfo> result) {
    if (callback == nullptr) return;
    if (!result) return callback(context, vlim::ffi::to_c_error(result.error()), nullptr);
    // The host gets the address of this local, so the pointer is dead once the callback returns; a
    // host that wants to keep the joined info copies it during the call.
    const VlimChatroomJoinedInfo joined = vlim::ffi::to_c(*result);
    callback(context, 0, &joined);
  };
}

// The key/value functions write their argument-error record on the calling
// thread, before the delivery is queued.
template <class... Rest>
void room_kv_refuse(void* context, void (*callback)(void*, std::int32_t, Rest...),
                    std::int32_t code) {
  // The record comes first, and ErrorRecord::None then keeps deliver_error from writing one of its
  // own, so each refusal leaves a single record. Swapping the two calls would let the delivery be
  // queued before the record exists.
  vlim::ffi::write_argument_error(code);
  deliver_error(context, callback, code, ErrorRecord::None);
}

// Fill half of the pair given to the record and array callbacks. CArray passes each engine value
// with std::move, so the forward here hands to_c an rvalue whose contents it may take over.
struct RoomFillRecord {
  template <class Engine, class Record>
  void operator()(Engine&& value, Record& record) const {
    vlim::ffi::to_c(std::forward<Engine>(value), record);
  }
};
// Release half of the pair. CArray counts a record as filled before its conversion starts, so
// release_c can meet one that is still partly zero after a conversion threw.
struct RoomReleaseRecord {
  template <class Record>
  void operator()(Record& record) const {
    vlim::ffi::release_c(record);
  }
};

// Both joins share these checks, with the engine method passed in as a member pointer. The order
// of the checks decides which code the host sees: a null engine together with a count of -1
// reports the engine error, and an unusable room id hides a bad count in the same way.
template <class Join>
void join_room(std::string_view function, VlimEngine* engine, const char* room_id,
               int32_t msg_pull_count, void* context, VlimChatroomJoinedCallback callback,
               Join join) {
  // The body captures by reference, so it has to run before join_room returns. What must live
  // longer is moved into the engine call or copied into the result closure.
  vlim::ffi::queued_call(function, context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto room = vlim::ffi::to_cow(room_id);
    if (!room) return deliver_error(context, callback, VlimEngineError_InvalidArgumentChatroomId);
    // Zero is accepted. Negatives have to stop here because the cast below would wrap them: -1
    // would reach the engine as 4294967295.
    if (msg_pull_count < 0) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentCount);
    }
    (engine->sync.*join)(std::move(*room), static_cast<std::uint32_t>(msg_pull_count),
                         room_joined_callback(context, callback));
  });
}

}  // namespace

extern "C" {

void vlim_engine_join_chatroom(VlimEngine* engine, const char* room_id, int32_t msg_pull_count,
                               void* context, VlimChatroomJoinedCallback callback) {
  // Join is deduced from this member pointer, so join_chatroom has to stay a single,
  // non-overloaded method; a second overload would make the argument ambiguous.
  join_room("vlim_engine_join_chatroom", engine, room_id, msg_pull_count, context, callback,
            &vlim::EngineSync::join_chatroom);
}

void vlim_engine_join_existing_chatroom(VlimEngine* engine, const char* room_id,
                                        int32_t msg_pull_count, void* context,
                                        VlimChatroomJoinedCallback callback) {
  // Differs from the plain join in the name it passes and the engine method it selects, so a
  // change to the checks in join_room affects both exports.
  join_room("vlim_engine_join_existing_chatroom", engine, room_id, msg_pull_count, context,
            callback, &vlim::EngineSync::join_existing_chatroom);
}

void vlim_engine_quit_chatroom(VlimEngine* engine, const char* room_id, void* context,
                               VlimCodeCallback callback) {
  vlim::ffi::queued_call("vlim_engine_quit_chatroom", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto room = vlim::ffi::to_cow(room_id);
    if (!room) return deliver_error(context, callback, VlimEngineError_InvalidArgumentChatroomId);
    // The host's callback has no value parameter here, so success and failure differ in the code
    // alone.
    engine->sync.quit_chatroom(std::move(*room), vlim::ffi::done_callback(context, callback));
  });
}

void vlim_engine_get_chatroom_info(VlimEngine* engine, const char* room_id, int32_t member_count,
                                   bool ascending, void* context,
                                   VlimChatroomInfoCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_chatroom_info", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto room = vlim::ffi::to_cow(room_id);
    if (!room) return deliver_error(context, callback, VlimEngineError_InvalidArgumentChatroomId);
    // The same lower bound as in join_room: zero passes, and a negative count is refused before it
    // can wrap in the unsigned cast.
    if (member_count < 0) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentCount);
    }
    const auto order = ascending ? vlim::HistoryOrder::Ascending : vlim::HistoryOrder::Descending;
    // The ContextPtr is a temporary that dies with this statement. That is fine because the
    // closure it makes copies the raw context pointer and keeps no reference to the wrapper.
    engine->sync.get_chatroom_info(
        std::move(*room), static_cast<std::uint32_t>(member_count), order,
        vlim::ffi::ContextPtr(context).get_chatroom_info_callback(callback));
  });
}

// The two flags travel to the engine in the order they are declared. Both are plain bools, so
// swapping them at the call would still compile and silently change the meaning.
void vlim_engine_set_chatroom_kvs(VlimEngine* engine, const char* room_id,
                                  const VlimChatroomKvInfo* entries, int32_t count, bool flag_bit0,
                                  bool flag_bit1, void* context,
                                  VlimChatroomKeyErrorListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_set_chatroom_kvs", context, callback, [&] {
    if (engine == nullptr) {
      return room_kv_refuse(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto room = vlim::ffi::to_cow(room_id);
    if (!room) return room_kv_refuse(context, callback, VlimEngineError_InvalidArgumentChatroomId);
    // Stricter than the count checks of the join and info calls: zero is refused too. A null array
    // with a count of 3 and a valid array with a count of 0 both report InvalidArgumentCount.
    if (entries == nullptr || count < 1) {
      return room_kv_refuse(context, callback, VlimEngineError_InvalidArgumentCount);
    }
    // The entries are converted into an owned list before the engine is called, in the host's
    // order and with duplicate keys left in. The size cast cannot wrap, since the count is at
    // least 1 here.
    std::vector<vlim::ChatroomKvInfo> list;
    list.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) list.push_back(vlim::ffi::to_engine(entries[i]));
    // Failures the engine reports later come back through this closure and not through
    // room_kv_refuse, which handles argument errors alone.
    engine->sync.set_chatroom_kvs(
        std::move(*room), std::move(list), flag_bit0, flag_bit1,
        vlim::ffi::ContextPtr(context).handle_chatroom_kvs_operation_result(callback));
  });
}

void vlim_engine_delete_chatroom_kvs(VlimEngine* engine, const char* room_id,
                                     const char* const* keys, int32_t count, bool flag_bit1,
                                     void* context, VlimChatroomKeyErrorListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_delete_chatroom_kvs", context, callback, [&] {
    if (engine == nullptr) {
      return room_kv_refuse(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto room = vlim::ffi::to_cow(room_id);
    if (!room) return room_kv_refuse(context, callback, VlimEngineError_InvalidArgumentChatroomId);
    // The null and range handling of the key array is left to to_string_vec. Whatever makes it
    // return none is reported as a count error, so the host cannot tell a bad array from a bad
    // count.
    auto list = vlim::ffi::to_string_vec(keys, count);
    if (!list) return room_kv_refuse(context, callback, VlimEngineError_InvalidArgumentCount);
    engine->sync.delete_chatroom_kvs(
        std::move(*room), std::move(*list), flag_bit1,
        vlim::ffi::ContextPtr(context).handle_chatroom_kvs_operation_result(callback));
  });
}

void vlim_engine_get_local_chatroom_kv_by_keys(VlimEngine* engine, const char* room_id,
                                               const char* const* keys, int32_t count,
                                               void* context, VlimChatroomKvListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_local_chatroom_kv_by_keys", context, callback, [&] {
    if (engine == nullptr) {
      return room_kv_refuse(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto room = vlim::ffi::to_cow(room_id);
    if (!room) return room_kv_refuse(context, callback, VlimEngineError_InvalidArgumentChatroomId);
    auto list = vlim::ffi::to_string_vec(keys, count);
    if (!list) return room_kv_refuse(context, callback, VlimEngineError_InvalidArgumentCount);
    // Shares its result closure with the read of all entries, so both reads give the host the same
    // shape: entries and a count, or null and 0.
    engine->sync.get_local_chatroom_kv_by_keys(
        std::move(*room), std::move(*list),
        vlim::ffi::ContextPtr(context).handle_chatroom_kvs_query_result(callback));
  });
}

// Takes no key list, so the engine handle and the room id are the only arguments that can be
// refused.
void vlim_engine_get_chatroom_all_kvs(VlimEngine* engine, const char* room_id, void* context,
                                      VlimChatroomKvListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_chatroom_all_kvs", context, callback, [&] {
    if (engine == nullptr) {
      return room_kv_refuse(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    auto room = vlim::ffi::to_cow(room_id);
    if (!room) return room_kv_refuse(context, callback, VlimEngineError_InvalidArgumentChatroomId);
    engine->sync.get_chatroom_all_kvs(
        std::move(*room),
        vlim::ffi::ContextPtr(context).handle_chatroom_kvs_query_result(callback));
  });
}

void vlim_engine_get_local_public_service(VlimEngine* engine, const char* target_id, void* context,
                                          VlimPublicServiceCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_local_public_service", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    // The target id has no refusal of its own: whatever to_string_or_empty makes of it goes to the
    // engine. An account that is not found is not an error either, as record_callback answers an
    // empty optional with code 0 and a null record.
    engine->sync.get_local_public_service(
        vlim::ffi::to_string_or_empty(target_id),
        vlim::ffi::ContextPtr(context)
            .record_callback<VlimPublicServiceInfo, vlim::PublicServiceInfo>(
                callback, RoomFillRecord{}, RoomReleaseRecord{}));
  });
}

void vlim_engine_get_local_all_public_services(VlimEngine* engine, void* context,
                                               VlimPublicServiceListCallback callback) {
  vlim::ffi::queued_call("vlim_engine_get_local_all_public_services", context, callback, [&] {
    if (engine == nullptr) {
      return deliver_error(context, callback, VlimEngineError_InvalidArgumentEngineSync);
    }
    // The template arguments are spelled out because the engine type appears only in the return
    // type of array_callback, where the compiler cannot deduce it from the call.
    engine->sync.get_local_all_public_services(
        vlim::ffi::ContextPtr(context)
            .array_callback<VlimPublicServiceInfo, vlim::PublicServiceInfo>(
                callback, RoomFillRecord{}, RoomReleaseRecord{}));
  });
}

}  // extern "C"
