// The setters of the host's conversation and chat-room listeners:
// conversation statuses, typing, read-status syncs, room statuses, members,
// multi-client syncs and the rooms' key/value entries.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/engine_def/chatroom_event.h"
#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_event_listeners.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/ffi/ffi_c_listener_setter.h"
#include "engine/src/status/typing_status_helper.h"
#include "vlim.h"

using vlim::ffi::CEventListeners;
using vlim::ffi::CString;
using vlim::ffi::to_owned_cstring;
using vlim::ffi::listener_detail::Converted;
using vlim::ffi::listener_detail::ConvertedArray;
using vlim::ffi::listener_detail::deliver;
using vlim::ffi::listener_detail::EngineCalls;
using vlim::ffi::listener_detail::NullHandleRecord;
using vlim::ffi::listener_detail::set_listener;

namespace {

using vlim::ffi::SharedSlot;

// Turns a room status into the number the C listener receives. Other kinds keep their enum value,
// so reordering Kind would change what hosts see. Destroy is split by its destroy_kind: absent or
// 0 gives 7, anything else gives 8, so a destroy_kind of 3 is reported as 8. No other kind may
// take the value 7 or 8, or hosts could not tell them apart.
std::int32_t c_chatroom_status(const vlim::ChatroomStatus& status) {
  using Kind = vlim::ChatroomStatus::Kind;
  if (status.kind() == Kind::Destroy) return status.destroy_kind().value_or(0) == 0 ? 7 : 8;
  return static_cast<std::int32_t>(status.kind());
}

// The changed and delete listeners share one shape.
template <class Fn>
auto kv_listener(SharedSlot<Fn> slot, std::string_view kind) {
  // The closure outlives this call, so it holds its own copy of the slot. `kind` is a view and
  // owns no text: callers must pass something that lives as long as the listener, as the string
  // literals below do.
  return [slot, kind](std::string room_id, std::vector<vlim::ChatroomKvInfo> entries) {
    // The inner lambda refers to room_id and entries by reference, so deliver has to run it before
    // this closure returns.
    deliver(slot, kind, [&](void* c, Fn l) {
      const CString room = to_owned_cstring(room_id);
      // The C records are made from `entries` and live in this local. Like `room`, they are gone
      // once the lambda ends, so the host must copy whatever it wants to keep.
      ConvertedArray<VlimChatroomKvInfo, vlim::ChatroomKvInfo> records(entries);
      l(c, room.get(), records.array.data(), records.array.count());
    });
  };
}

}  // namespace

extern "C" {

// The other setters here follow this pattern. set_listener gets the host's context and function,
// the CEventListeners member that belongs to this kind of event, and a lambda that registers an
// engine-side closure. That closure converts the engine's values to C and reaches the host through
// deliver. The returned number is the one set_listener gives.
int32_t vlim_engine_set_conversation_status_listener(VlimEngine* engine, void* context,
                                                     VlimConversationStatusListener listener) {
  return set_listener(
      "vlim_engine_set_conversation_status_listener", engine, context, listener,
      &CEventListeners::conversation_status,
      [](const vlim::EngineSync& sync, auto slot) {
        // The closure copies the slot because it stays registered with the engine after this
        // setter has returned.
        return sync.set_conversation_status_listener(
            [slot](std::vector<vlim::ConversationStatusChangeItem> items) {
              // An empty change tells the host nothing.
              if (items.empty()) return;
              deliver(slot, "the conversation-status listener",
                      [&](void* c, VlimConversationStatusListener l) {
                        // Conversion happens inside the delivery, so the records live exactly as
                        // long as the host's call needs them.
                        ConvertedArray<VlimConversationStatusChangeItem,
                                       vlim::ConversationStatusChangeItem>
                            records(items);
                        l(c, records.array.data(), records.array.count());
                      });
            });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// Reports who is typing in one conversation, named by type, target and channel.
int32_t vlim_engine_set_typing_status_listener(VlimEngine* engine, void* context,
                                               VlimTypingStatusListener listener) {
  return set_listener(
      "vlim_engine_set_typing_status_listener", engine, context, listener,
      &CEventListeners::typing_status,
      [](const vlim::EngineSync& sync, auto slot) {
        // Unlike the conversation-status listener, this has no test for an empty list. An empty
        // set of statuses is delivered as well, together with the conversation it concerns, so a
        // host must be ready for a count of 0.
        return sync.set_typing_status_listener([slot](vlim::ConversationType type,
                                                      std::string target, std::string channel,
                                                      std::vector<vlim::TypingStatus> statuses) {
          deliver(slot, "the typing listener", [&](void* c, VlimTypingStatusListener l) {
            // Both strings and the array are locals of this lambda. The pointers handed to the
            // host are valid for the length of its call and no longer.
            const CString c_target = to_owned_cstring(target);
            const CString c_channel = to_owned_cstring(channel);
            ConvertedArray<VlimTypingStatus, vlim::TypingStatus> records(statuses);
            l(c, type.to_i32(), c_target.get(), c_channel.get(), records.array.data(),
              records.array.count());
          });
        });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// Passes on one conversation and a time per event. The time goes through unchanged, with no check
// or conversion of its unit.
int32_t vlim_engine_set_sync_conversation_read_status_listener(
    VlimEngine* engine, void* context, VlimSyncConversationReadStatusListener listener) {
  return set_listener(
      "vlim_engine_set_sync_conversation_read_status_listener", engine, context, listener,
      &CEventListeners::sync_conversation_read_status,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_sync_conversation_read_status_listener(
            [slot](vlim::ConversationType type, std::string target, std::string channel,
                   std::int64_t time) {
              deliver(slot, "the read-status sync listener",
                      [&](void* c, VlimSyncConversationReadStatusListener l) {
                        const CString c_target = to_owned_cstring(target);
                        const CString c_channel = to_owned_cstring(channel);
                        l(c, type.to_i32(), c_target.get(), c_channel.get(), time);
                      });
            });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// The host gets an error code and a status number side by side. They are worked out separately, so
// a status can arrive with or without an error.
int32_t vlim_engine_set_chatroom_status_listener(VlimEngine* engine, void* context,
                                                 VlimChatroomStatusListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_status_listener", engine, context, listener,
      &CEventListeners::chatroom_status,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_status_listener(
            [slot](std::string room_id, vlim::ChatroomStatus status) {
              deliver(slot, "the chat-room status listener",
                      [&](void* c, VlimChatroomStatusListener l) {
                        const CString room = to_owned_cstring(room_id);
                        // 0 stands for no error; otherwise the status's own error is converted to
                        // its C code.
                        const std::int32_t code =
                            status.error() ? vlim::ffi::to_c_error(*status.error()) : 0;
                        // Joined details are optional. Without them the host gets a null pointer
                        // in the last argument, so it must test that pointer before reading.
                        const auto joined = status.joined_info();
                        if (!joined)
                          return l(c, code, room.get(), c_chatroom_status(status), nullptr);
                        // `record` sits on the stack and its address is passed on, so it is valid
                        // during the call alone. It is a plain local, without the Converted
                        // wrapper used by the member listeners below. Keep `joined` alive beside
                        // it, as it is the source of the conversion.
                        const VlimChatroomJoinedInfo record = vlim::ffi::to_c(*joined);
                        l(c, code, room.get(), c_chatroom_status(status), &record);
                      });
            });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// Delivers one change record per event, passed to the host by pointer.
int32_t vlim_engine_set_chatroom_member_changed_listener(
    VlimEngine* engine, void* context, VlimChatroomMemberChangedListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_member_changed_listener", engine, context, listener,
      &CEventListeners::chatroom_member_changed,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_member_changed_listener(
            [slot](vlim::ChatroomMemberChangeInfo info) {
              deliver(slot, "the member-changed listener",
                      [&](void* c, VlimChatroomMemberChangedListener l) {
                        // `info` is captured by reference and moved from, so the lambda may run
                        // once per event: a second run would convert an emptied value. Converted
                        // holds the C record for the duration of the call, and the host must not
                        // keep the pointer.
                        Converted<VlimChatroomMemberChangeInfo> record(std::move(info));
                        l(c, &record.record);
                      });
            });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// Same path as the member-changed listener, with its own slot and record type. The slot member and
// the listener type have to agree, since the lambda passed to deliver names the function type it
// expects.
int32_t vlim_engine_set_chatroom_member_banned_listener(VlimEngine* engine, void* context,
                                                        VlimChatroomMemberBannedListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_member_banned_listener", engine, context, listener,
      &CEventListeners::chatroom_member_banned,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_member_banned_listener(
            [slot](vlim::ChatroomMemberBannedInfo info) {
              deliver(slot, "the member-banned listener",
                      [&](void* c, VlimChatroomMemberBannedListener l) {
                        // Moving hands the engine's value over to the wrapper without a copy;
                        // `info` must not be read after this.
                        Converted<VlimChatroomMemberBannedInfo> record(std::move(info));
                        l(c, &record.record);
                      });
            });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// Blocking has a slot separate from banning, so a host that wants both events has to set both
// listeners.
int32_t vlim_engine_set_chatroom_member_blocked_listener(
    VlimEngine* engine, void* context, VlimChatroomMemberBlockedListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_member_blocked_listener", engine, context, listener,
      &CEventListeners::chatroom_member_blocked,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_member_blocked_listener(
            [slot](vlim::ChatroomMemberBlockedInfo info) {
              deliver(slot, "the member-blocked listener",
                      [&](void* c, VlimChatroomMemberBlockedListener l) {
                        // The wrapper must stay a named local until the listener returns, because
                        // the next line passes the address of its inner record.
                        Converted<VlimChatroomMemberBlockedInfo> record(std::move(info));
                        l(c, &record.record);
                      });
            });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// One sync record per event, converted and lent to the host like the member records above.
int32_t vlim_engine_set_chatroom_multi_client_sync_listener(
    VlimEngine* engine, void* context, VlimChatroomMultiClientSyncListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_multi_client_sync_listener", engine, context, listener,
      &CEventListeners::chatroom_multi_client_sync,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_multi_client_sync_listener(
            [slot](vlim::ChatroomMultiClientSyncInfo info) {
              deliver(slot, "the multi-client sync listener",
                      [&](void* c, VlimChatroomMultiClientSyncListener l) {
                        // Also a one-time move: the engine's closure received `info` by value, so
                        // nothing else depends on it.
                        Converted<VlimChatroomMultiClientSyncInfo> record(std::move(info));
                        l(c, &record.record);
                      });
            });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// Carries the room's id and no entries. A host that needs the entries themselves gets them from
// the changed and delete listeners below or has to ask for them.
int32_t vlim_engine_set_chatroom_kv_sync_listener(VlimEngine* engine, void* context,
                                                  VlimChatroomKvSyncListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_kv_sync_listener", engine, context, listener,
      &CEventListeners::chatroom_kv_sync,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_kv_sync_listener([slot](std::string room_id) {
          deliver(slot, "the key/value sync listener", [&](void* c, VlimChatroomKvSyncListener l) {
            const CString room = to_owned_cstring(room_id);
            l(c, room.get());
          });
        });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// Uses the shared kv_listener, whose function type is deduced from the slot. This works as long as
// the listener takes a context, a room id, an array of VlimChatroomKvInfo and a count, in that
// order.
int32_t vlim_engine_set_chatroom_kv_changed_listener(VlimEngine* engine, void* context,
                                                     VlimChatroomKvChangedListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_kv_changed_listener", engine, context, listener,
      &CEventListeners::chatroom_kv_changed,
      [](const vlim::EngineSync& sync, auto slot) {
        // The literal has static storage, which satisfies the view that kv_listener keeps.
        return sync.set_chatroom_kv_changed_listener(
            kv_listener(slot, "the key/value changed listener"));
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// Deleted entries arrive in the same record type as changed ones. Nothing in the arguments marks
// them as deletions: the host knows it from which listener was called, so one function set for
// both could tell them apart by its context alone.
int32_t vlim_engine_set_chatroom_kv_delete_listener(VlimEngine* engine, void* context,
                                                    VlimChatroomKvDeleteListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_kv_delete_listener", engine, context, listener,
      &CEventListeners::chatroom_kv_delete,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_kv_delete_listener(
            kv_listener(slot, "the key/value delete listener"));
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

}  // extern "C"
