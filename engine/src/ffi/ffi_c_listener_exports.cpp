// The setters of the host's message listeners: received messages, the end
// of the offline sync, the searchable-words and short-video questions,
// recalls, blocked messages, read receipts, expansions and burn countdowns.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_event_listeners.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/ffi/ffi_c_host_services.h"
#include "engine/src/ffi/ffi_c_listener_setter.h"
#include "engine/src/status/listener_args.h"
#include "engine/src/status/text_reply.h"
#include "engine/src/vmsp/message/block_message_info.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "vlim.h"

using vlim::ffi::CEventListeners;
using vlim::ffi::CString;
using vlim::ffi::to_owned_cstring;
using vlim::ffi::listener_detail::CConversation;
using vlim::ffi::listener_detail::Converted;
using vlim::ffi::listener_detail::ConvertedArray;
using vlim::ffi::listener_detail::deliver;
using vlim::ffi::listener_detail::EngineCalls;
using vlim::ffi::listener_detail::NullHandleRecord;
using vlim::ffi::listener_detail::set_listener;

extern "C" {

// Hands the engine one forwarding wrapper before the first listener takes effect; later calls only
// swap the host's listener. The wrapper captures the slot and not a listener, so each event goes
// to the cell in force when it arrives. Clearing with a null listener before one was ever set
// leaves the engine untouched and returns 0.
int32_t vlim_engine_set_message_received_listener(VlimEngine* engine, void* context,
                                                  VlimMessageReceivedListener listener) {
  return set_listener("vlim_engine_set_message_received_listener", engine, context, listener,
                      &CEventListeners::message_received,
                      [](const vlim::EngineSync& sync, auto slot) {
                        return sync.set_message_received_listener(
                            [slot](vlim::MessageBox message, vlim::ReceivedInfo info) {
                              deliver(slot, "the message-received listener",
                                      [&](void* c, VlimMessageReceivedListener l) {
                                        // Converted inside the delivered call, so no record is
                                        // built when no listener is in force. The record and its
                                        // texts are released when this lambda returns; a host that
                                        // needs them later must copy them. Moving out of the
                                        // captured message is fine because the lambda runs at most
                                        // once per event.
                                        Converted<VlimMessageBox> record(std::move(message));
                                        // Lives on this call's stack, so the host must not keep
                                        // its address. The flags become 1 or 0: left 3, has_more
                                        // true and is_offline false reach the host as 3, 1, 0.
                                        VlimMessageReceivedInfo c_info{};
                                        c_info.left = info.left;
                                        c_info.has_more = info.has_more ? 1 : 0;
                                        c_info.is_offline = info.is_offline ? 1 : 0;
                                        l(c, &record.record, &c_info);
                                      });
                            });
                      });
}

// The event has no payload, so nothing is converted or released and the host gets its context
// alone. It still passes through the slot, so a replaced listener is not called once its setter
// has returned.
int32_t vlim_engine_set_offline_message_sync_completed_listener(
    VlimEngine* engine, void* context, VlimOfflineMessageSyncCompletedListener listener) {
  return set_listener("vlim_engine_set_offline_message_sync_completed_listener", engine, context,
                      listener, &CEventListeners::offline_message_sync_completed,
                      [](const vlim::EngineSync& sync, auto slot) {
                        return sync.set_offline_message_sync_completed_listener([slot] {
                          deliver(
                              slot, "the offline-sync listener",
                              [&](void* c, VlimOfflineMessageSyncCompletedListener l) { l(c); });
                        });
                      });
}

// The reply handle is the host's from the call on; without a listener the
// reply is dropped unanswered and the engine goes on without search text.

int32_t vlim_engine_set_message_searchable_words_callback_listener(
    VlimEngine* engine, void* context, VlimMessageSearchableWordsListener listener) {
  return set_listener(
      "vlim_engine_set_message_searchable_words_callback_listener", engine, context, listener,
      &CEventListeners::message_searchable_words, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_message_searchable_words_callback_listener(
            [slot](std::string object_name, std::string content, vlim::TextReply reply) {
              deliver(slot, "the searchable-words listener",
                      [&](void* c, VlimMessageSearchableWordsListener l) {
                        // Both texts are owned by this scope and are freed when the host's
                        // function returns, even if it answers the question much later.
                        const CString name = to_owned_cstring(object_name);
                        const CString text = to_owned_cstring(content);
                        // Allocated after both texts: if a conversion throws, deliver records it
                        // and no raw handle exists yet that could leak. The reply moves into the
                        // handle, so from here on the answer can only come through it.
                        auto* handle = new VlimReplyHandle(std::move(reply));
                        // Nothing here touches the handle after the host has it, so the host may
                        // answer, and thereby release it, before its function returns, or keep it
                        // and answer from elsewhere later. It must answer once only, since the
                        // first answer frees the handle.
                        l(c, name.get(), text.get(), handle,
                          &vlim::ffi::get_sight_compress_callback);
                      });
            });
      });
}

// Works like the searchable-words question: the path is lent for the call, while the reply handle
// passes to the host. Without a listener in force the call body never runs, no handle is made and
// the reply goes away with the wrapper's arguments.
int32_t vlim_engine_set_sight_compress_callback_listener(VlimEngine* engine, void* context,
                                                         VlimSightCompressListener listener) {
  return set_listener(
      "vlim_engine_set_sight_compress_callback_listener", engine, context, listener,
      &CEventListeners::sight_compress, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_sight_compress_callback_listener(
            [slot](std::uint32_t width, std::uint32_t height, std::string path,
                   vlim::TextReply reply) {
              deliver(slot, "the short-video listener", [&](void* c, VlimSightCompressListener l) {
                const CString file = to_owned_cstring(path);
                // Made after the path text for the same reason as in the searchable-words setter:
                // a throwing conversion must not leave a handle behind that nobody owns.
                auto* handle = new VlimReplyHandle(std::move(reply));
                // The C signature takes signed sizes, so both are cast; 1280 by 720 arrives
                // unchanged. The same reply function serves both questions because each answer is
                // just one text.
                l(c, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                  file.get(), handle, &vlim::ffi::get_sight_compress_callback);
              });
            });
      });
}

// Installs its wrapper once. With a null engine it returns the same argument error as the other
// setters but, because of Skip, writes no record of it.
int32_t vlim_engine_set_message_recalled_listener(VlimEngine* engine, void* context,
                                                  VlimMessageRecalledListener listener) {
  return set_listener(
      "vlim_engine_set_message_recalled_listener", engine, context, listener,
      &CEventListeners::message_recalled,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_message_recalled_listener(
            [slot](vlim::MessageBox message,
                   std::optional<vlim::RecallNotificationMessage> notice) {
              deliver(slot, "the recalled listener", [&](void* c, VlimMessageRecalledListener l) {
                // Declared first so that it outlives the notice converted below; both are released
                // in reverse order after the host returns.
                Converted<VlimMessageBox> record(std::move(message));
                // The engine may report a recall without a notice. The host then gets a null
                // notice pointer and must test it before reading; the message record is passed
                // either way.
                if (!notice) return l(c, &record.record, nullptr);
                // Reached only with a notice present, so the dereference is valid. The notice is
                // passed as an lvalue, which leaves the engine's value usable, unlike the message
                // moved above.
                Converted<VlimRecallNotificationMessage> c_notice(*notice);
                l(c, &record.record, &c_notice.record);
              });
            });
      },
      NullHandleRecord::Skip);
}

// Also skips the record for a null engine while still returning the argument error. A refusal by
// the engine at the first install returns the engine-dropped error and leaves the slot's listener
// as it was.
int32_t vlim_engine_set_message_blocked_listener(VlimEngine* engine, void* context,
                                                 VlimMessageBlockedListener listener) {
  return set_listener(
      "vlim_engine_set_message_blocked_listener", engine, context, listener,
      &CEventListeners::message_blocked,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_message_blocked_listener([slot](vlim::MessageBlockInfo info) {
          deliver(slot, "the blocked listener", [&](void* c, VlimMessageBlockedListener l) {
            // The info is moved into the C record, which is released when the host returns; its
            // texts are therefore borrowed, not given.
            Converted<VlimMessageBlockInfo> record(std::move(info));
            l(c, &record.record);
          });
        });
      },
      NullHandleRecord::Skip);
}

// Every makes each call, clearing included, hand the engine a fresh wrapper, because the engine's
// own setter writes a record per call. Going back to First would lose those records for all calls
// after the first. The new listener is put in force only after the engine has taken the wrapper.
int32_t vlim_engine_set_read_receipt_received_listener(VlimEngine* engine, void* context,
                                                       VlimReadReceiptReceivedListener listener) {
  return set_listener(
      "vlim_engine_set_read_receipt_received_listener", engine, context, listener,
      &CEventListeners::read_receipt_received,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_read_receipt_received_listener([slot](vlim::MessageBox message) {
          deliver(slot, "the read-receipt listener",
                  [&](void* c, VlimReadReceiptReceivedListener l) {
                    // All wrappers made by repeated calls share one slot, so an older wrapper
                    // still running in the engine also reaches the listener now in force, not the
                    // one it was installed with.
                    Converted<VlimMessageBox> record(std::move(message));
                    l(c, &record.record);
                  });
        });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// Reaches the engine on every call. If the engine refuses, setting a listener returns the
// engine-dropped error, while clearing returns 0 and still closes the old cell, so the host can
// release its context in both cases of clearing.
int32_t vlim_engine_set_read_receipt_request_listener(VlimEngine* engine, void* context,
                                                      VlimReadReceiptRequestListener listener) {
  return set_listener(
      "vlim_engine_set_read_receipt_request_listener", engine, context, listener,
      &CEventListeners::read_receipt_request,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_read_receipt_request_listener(
            [slot](vlim::ConversationIdentifier id, std::string uid) {
              deliver(slot, "the read-receipt request listener",
                      [&](void* c, VlimReadReceiptRequestListener l) {
                        // Holds the type as a number and owns the target and channel texts. It
                        // must be a named local: its texts have to stay alive through the host
                        // call below.
                        const CConversation conv(id);
                        const CString c_uid = to_owned_cstring(uid);
                        // The identifier is spread over three arguments, type, target and channel,
                        // followed by the user text; the order must match the listener type in
                        // vlim.h.
                        l(c, conv.type, conv.target.get(), conv.channel.get(), c_uid.get());
                      });
            });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// Passes the readers as a C array with its length. Like the request setter it goes to the engine
// on every call, so setting twice and then clearing makes three engine calls.
int32_t vlim_engine_set_read_receipt_response_listener(VlimEngine* engine, void* context,
                                                       VlimReadReceiptResponseListener listener) {
  return set_listener(
      "vlim_engine_set_read_receipt_response_listener", engine, context, listener,
      &CEventListeners::read_receipt_response,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_read_receipt_response_listener(
            [slot](vlim::ConversationIdentifier id, std::string uid,
                   std::map<std::string, std::uint64_t> readers) {
              deliver(slot, "the read-receipt response listener",
                      [&](void* c, VlimReadReceiptResponseListener l) {
                        const CConversation conv(id);
                        const CString c_uid = to_owned_cstring(uid);
                        std::int32_t count = 0;
                        // The array is plain memory with no owner of its own, and its length comes
                        // back through count. Nothing that can throw may be put between this line
                        // and the guard below, or the array would leak.
                        VlimReadReceiptUserInfo* users = vlim::ffi::new_c_users(readers, count);
                        // Frees the array on every way out of the lambda, including an exception.
                        // A local struct cannot use the enclosing locals, so it carries its own
                        // copy of pointer and count, and free_c_users gets the same pair that
                        // new_c_users produced.
                        struct Free {
                          VlimReadReceiptUserInfo* users;
                          std::int32_t count;
                          ~Free() { vlim::ffi::free_c_users(users, count); }
                        } free_users{users, count};
                        // The users array is lent for this call only; the host must neither free
                        // it nor keep pointers into it.
                        l(c, conv.type, conv.target.get(), conv.channel.get(), c_uid.get(), users,
                          count);
                      });
            });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// Reports a group's receipts as two numbers instead of a list of readers, so only the conversation
// and user texts need releasing. It has its own slot: setting or clearing it leaves the listener
// of the other response setter alone.
int32_t vlim_engine_set_read_receipt_response_v2_listener(
    VlimEngine* engine, void* context, VlimReadReceiptResponseV2Listener listener) {
  return set_listener(
      "vlim_engine_set_read_receipt_response_v2_listener", engine, context, listener,
      &CEventListeners::read_receipt_response_v2,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_read_receipt_response_v2_listener(
            [slot](vlim::ConversationIdentifier id, std::string uid, std::uint32_t read_count,
                   std::uint32_t total_count) {
              deliver(slot, "the group read-receipt listener",
                      [&](void* c, VlimReadReceiptResponseV2Listener l) {
                        const CConversation conv(id);
                        const CString c_uid = to_owned_cstring(uid);
                        // The counts are cast to the signed type of the C signature; 3 read out of
                        // 10 arrives as 3, 10, in that order.
                        l(c, conv.type, conv.target.get(), conv.channel.get(), c_uid.get(),
                          static_cast<std::int32_t>(read_count),
                          static_cast<std::int32_t>(total_count));
                      });
            });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// Passes the changed entries as an array together with the message they belong to, and hands the
// engine a wrapper on every call.
int32_t vlim_engine_set_message_expansion_update_listener(
    VlimEngine* engine, void* context, VlimMessageExpansionUpdateListener listener) {
  return set_listener(
      "vlim_engine_set_message_expansion_update_listener", engine, context, listener,
      &CEventListeners::message_expansion_update,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_message_expansion_update_listener(
            [slot](std::vector<vlim::MessageExpansionKvInfo> entries, vlim::MessageBox message) {
              deliver(slot, "the expansion-update listener",
                      [&](void* c, VlimMessageExpansionUpdateListener l) {
                        // Builds one C record per entry and releases them all at scope end. An
                        // empty vector gives a null array with count 0, so the host must go by the
                        // count before reading the pointer.
                        ConvertedArray<VlimMessageExpansionKvInfo, vlim::MessageExpansionKvInfo>
                            records(entries);
                        Converted<VlimMessageBox> record(std::move(message));
                        // Both the array and the message record are still owned here and end with
                        // this lambda, the message first.
                        l(c, records.array.data(), records.array.count(), &record.record);
                      });
            });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// Only the removed keys are passed, not their values, so the array holds plain texts instead of
// entry records.
int32_t vlim_engine_set_message_expansion_remove_listener(
    VlimEngine* engine, void* context, VlimMessageExpansionRemoveListener listener) {
  return set_listener(
      "vlim_engine_set_message_expansion_remove_listener", engine, context, listener,
      &CEventListeners::message_expansion_remove,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_message_expansion_remove_listener(
            [slot](std::vector<std::string> keys, vlim::MessageBox message) {
              deliver(slot, "the expansion-remove listener",
                      [&](void* c, VlimMessageExpansionRemoveListener l) {
                        std::int32_t count = 0;
                        // Allocates the array and its texts, and reports the length through count.
                        // The guard must follow directly, since until then nothing would free them
                        // if a later conversion threw.
                        char** texts = vlim::ffi::new_c_texts(keys, count);
                        // Releases texts and array together with the count they were made with. It
                        // is set up before the message is converted, so an exception in that
                        // conversion still frees the keys.
                        struct Free {
                          char** texts;
                          std::int32_t count;
                          ~Free() { vlim::ffi::free_c_texts(texts, count); }
                        } free_texts{texts, count};
                        Converted<VlimMessageBox> record(std::move(message));
                        l(c, texts, count, &record.record);
                      });
            });
      },
      NullHandleRecord::Write, EngineCalls::Every);
}

// Called for each countdown event the engine sends. Its wrapper is installed once, and clearing
// the listener silences the events at the slot while the engine's wrapper stays in place.
int32_t vlim_engine_set_message_destructing_listener(VlimEngine* engine, void* context,
                                                     VlimMessageDestructingListener listener) {
  return set_listener("vlim_engine_set_message_destructing_listener", engine, context, listener,
                      &CEventListeners::message_destructing,
                      [](const vlim::EngineSync& sync, auto slot) {
                        return sync.set_message_destructing_listener(
                            [slot](vlim::MessageBox message, std::int32_t remaining) {
                              deliver(slot, "the burn-countdown listener",
                                      [&](void* c, VlimMessageDestructingListener l) {
                                        Converted<VlimMessageBox> record(std::move(message));
                                        // The engine counts in a signed number and the C listener
                                        // takes an unsigned one; 30 remaining arrives as 30.
                                        l(c, &record.record, static_cast<std::uint32_t>(remaining));
                                      });
                            });
                      });
}

// Uses a slot separate from the countdown's, so a host that wants both events must set both
// listeners, and must clear both before it releases a context they share.
int32_t vlim_engine_set_message_destruction_stop_listener(
    VlimEngine* engine, void* context, VlimMessageDestructionStopListener listener) {
  return set_listener(
      "vlim_engine_set_message_destruction_stop_listener", engine, context, listener,
      &CEventListeners::message_destruction_stop, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_message_destruction_stop_listener([slot](vlim::MessageBox message) {
          deliver(slot, "the burn-stop listener",
                  [&](void* c, VlimMessageDestructionStopListener l) {
                    Converted<VlimMessageBox> record(std::move(message));
                    l(c, &record.record);
                  });
        });
      });
}

}  // extern "C"
