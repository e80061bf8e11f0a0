// The setters of the host's event listeners and the wrappers that hand each
// event to the host: the engine's values are converted into C records that
// live for the call, the host is called with its context first, and what was
// converted is released when the call returns. Every wrapper goes through
// the listener's cell, so a replaced or closed listener is never called.

#include <cstdint>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/engine_def/chatroom_event.h"
#include "engine/src/engine_def/chatroom_status.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/engine_def/rtc_config.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/ffi/ffi_c_bridge.h"
#include "engine/src/ffi/ffi_c_context.h"
#include "engine/src/ffi/ffi_c_convert.h"
#include "engine/src/ffi/ffi_c_engine.h"
#include "engine/src/ffi/ffi_c_event_listeners.h"
#include "engine/src/ffi/ffi_c_frame.h"
#include "engine/src/ffi/ffi_c_helper.h"
#include "engine/src/ffi/ffi_c_host_services.h"
#include "engine/src/status/listener_args.h"
#include "engine/src/status/text_reply.h"
#include "engine/src/status/typing_status_helper.h"
#include "engine/src/vmsp/message/block_message_info.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace {

using vlim::ffi::CEventListeners;
using vlim::ffi::CString;
using vlim::ffi::SharedSlot;
using vlim::ffi::to_owned_cstring;

// Whether a null engine handle writes its argument-error record.
enum class NullHandleRecord : bool { Write, Skip };

// The common shape of every setter: the forwarding wrapper is handed to the
// engine once (through `install(engine, slot)`), then the host's listener
// is put in force. `wrapper_for_null` installs the wrapper even for a null
// listener; it then calls nothing, like a cleared slot.
template <class Fn, class Install>
std::int32_t set_listener(std::string_view function, VlimEngine* engine, void* context, Fn listener,
                          SharedSlot<Fn> CEventListeners::*member, Install&& install,
                          NullHandleRecord record = NullHandleRecord::Write,
                          bool wrapper_for_null = false) {
  return vlim::ffi::blocking_call(function, [&]() -> std::int32_t {
    if (engine == nullptr) {
      if (record == NullHandleRecord::Skip) return VlimEngineError_InvalidArgumentEngineSync;
      return vlim::ffi::fail_now(VlimEngineError_InvalidArgumentEngineSync);
    }
    const SharedSlot<Fn> slot = engine->listeners.events.*member;
    if (listener != nullptr || wrapper_for_null) {
      const bool installed =
          slot->ensure_installed([&] { return install(engine->sync, slot).has_value(); });
      if (!installed) return VlimEngineError_EngineDropped;
    }
    slot->replace(context, listener);
    return 0;
  });
}

// Calls the slot's listener; a conversion that throws is recorded and the
// event dropped, so nothing escapes into the engine's task.
template <class Fn, class Call>
void deliver(const SharedSlot<Fn>& slot, std::string_view kind, Call&& call) {
  try {
    slot->with(std::forward<Call>(call));
  } catch (const std::bad_alloc&) {
    std::terminate();
  } catch (...) {
    vlim::ffi::frame_detail::log_escaped(kind, std::current_exception());
  }
}

// A record filled from an engine value, released when it leaves scope.
template <class Record>
struct Converted {
  Record record{};
  template <class Engine>
  explicit Converted(Engine&& value) {
    vlim::ffi::to_c(std::forward<Engine>(value), record);
  }
  ~Converted() { vlim::ffi::release_c(record); }
  Converted(const Converted&) = delete;
  Converted& operator=(const Converted&) = delete;
};

struct FillC {
  template <class Engine, class Record>
  void operator()(Engine&& value, Record& record) const {
    vlim::ffi::to_c(std::forward<Engine>(value), record);
  }
};
struct ReleaseC {
  template <class Record>
  void operator()(Record& record) const {
    vlim::ffi::release_c(record);
  }
};

// Exactly one C record per engine value; null for none.
template <class Record, class Engine>
struct ConvertedArray {
  explicit ConvertedArray(std::vector<Engine>& values) : array(values.size(), ReleaseC{}) {
    FillC fill;
    array.fill_from(values, fill);
  }
  vlim::ffi::context_detail::CArray<Record, ReleaseC> array;
};

// Texts of a conversation.
struct CConversation {
  explicit CConversation(const vlim::ConversationIdentifier& id)
      : type(id.conv_type.to_i32()),
        target(to_owned_cstring(id.target_id)),
        channel(to_owned_cstring(id.channel_id)) {}
  std::int32_t type;
  CString target;
  CString channel;
};

std::int32_t c_chatroom_status(const vlim::ChatroomStatus& status) {
  using Kind = vlim::ChatroomStatus::Kind;
  if (status.kind() == Kind::Destroy) return status.destroy_kind().value_or(0) == 0 ? 7 : 8;
  return static_cast<std::int32_t>(status.kind());
}

// The changed and delete listeners share one shape.
template <class Fn>
auto kv_listener(SharedSlot<Fn> slot, std::string_view kind) {
  return [slot, kind](std::string room_id, std::vector<vlim::ChatroomKvInfo> entries) {
    deliver(slot, kind, [&](void* c, Fn l) {
      const CString room = to_owned_cstring(room_id);
      ConvertedArray<VlimChatroomKvInfo, vlim::ChatroomKvInfo> records(entries);
      l(c, room.get(), records.array.data(), records.array.count());
    });
  };
}

}  // namespace

extern "C" {

int32_t vlim_engine_set_message_received_listener(VlimEngine* engine, void* context,
                                                  VlimMessageReceivedListener listener) {
  return set_listener("vlim_engine_set_message_received_listener", engine, context, listener,
                      &CEventListeners::message_received,
                      [](const vlim::EngineSync& sync, auto slot) {
                        return sync.set_message_received_listener(
                            [slot](vlim::MessageBox message, vlim::ReceivedInfo info) {
                              deliver(slot, "the message-received listener",
                                      [&](void* c, VlimMessageReceivedListener l) {
                                        Converted<VlimMessageBox> record(std::move(message));
                                        VlimMessageReceivedInfo c_info{};
                                        c_info.left = info.left;
                                        c_info.has_more = info.has_more ? 1 : 0;
                                        c_info.is_offline = info.is_offline ? 1 : 0;
                                        l(c, &record.record, &c_info);
                                      });
                            });
                      });
}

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
                        const CString name = to_owned_cstring(object_name);
                        const CString text = to_owned_cstring(content);
                        auto* handle = new VlimReplyHandle(std::move(reply));
                        l(c, name.get(), text.get(), handle,
                          &vlim::ffi::get_sight_compress_callback);
                      });
            });
      });
}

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
                auto* handle = new VlimReplyHandle(std::move(reply));
                l(c, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                  file.get(), handle, &vlim::ffi::get_sight_compress_callback);
              });
            });
      });
}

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
                Converted<VlimMessageBox> record(std::move(message));
                if (!notice) return l(c, &record.record, nullptr);
                Converted<VlimRecallNotificationMessage> c_notice(*notice);
                l(c, &record.record, &c_notice.record);
              });
            });
      },
      NullHandleRecord::Skip);
}

int32_t vlim_engine_set_message_blocked_listener(VlimEngine* engine, void* context,
                                                 VlimMessageBlockedListener listener) {
  return set_listener(
      "vlim_engine_set_message_blocked_listener", engine, context, listener,
      &CEventListeners::message_blocked,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_message_blocked_listener([slot](vlim::MessageBlockInfo info) {
          deliver(slot, "the blocked listener", [&](void* c, VlimMessageBlockedListener l) {
            Converted<VlimMessageBlockInfo> record(std::move(info));
            l(c, &record.record);
          });
        });
      },
      NullHandleRecord::Skip);
}

int32_t vlim_engine_set_read_receipt_received_listener(VlimEngine* engine, void* context,
                                                       VlimReadReceiptReceivedListener listener) {
  return set_listener(
      "vlim_engine_set_read_receipt_received_listener", engine, context, listener,
      &CEventListeners::read_receipt_received, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_read_receipt_received_listener([slot](vlim::MessageBox message) {
          deliver(slot, "the read-receipt listener",
                  [&](void* c, VlimReadReceiptReceivedListener l) {
                    Converted<VlimMessageBox> record(std::move(message));
                    l(c, &record.record);
                  });
        });
      });
}

int32_t vlim_engine_set_read_receipt_request_listener(VlimEngine* engine, void* context,
                                                      VlimReadReceiptRequestListener listener) {
  return set_listener(
      "vlim_engine_set_read_receipt_request_listener", engine, context, listener,
      &CEventListeners::read_receipt_request, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_read_receipt_request_listener(
            [slot](vlim::ConversationIdentifier id, std::string uid) {
              deliver(slot, "the read-receipt request listener",
                      [&](void* c, VlimReadReceiptRequestListener l) {
                        const CConversation conv(id);
                        const CString c_uid = to_owned_cstring(uid);
                        l(c, conv.type, conv.target.get(), conv.channel.get(), c_uid.get());
                      });
            });
      });
}

int32_t vlim_engine_set_read_receipt_response_listener(VlimEngine* engine, void* context,
                                                       VlimReadReceiptResponseListener listener) {
  return set_listener(
      "vlim_engine_set_read_receipt_response_listener", engine, context, listener,
      &CEventListeners::read_receipt_response, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_read_receipt_response_listener(
            [slot](vlim::ConversationIdentifier id, std::string uid,
                   std::map<std::string, std::uint64_t> readers) {
              deliver(slot, "the read-receipt response listener",
                      [&](void* c, VlimReadReceiptResponseListener l) {
                        const CConversation conv(id);
                        const CString c_uid = to_owned_cstring(uid);
                        std::int32_t count = 0;
                        VlimReadReceiptUserInfo* users = vlim::ffi::new_c_users(readers, count);
                        struct Free {
                          VlimReadReceiptUserInfo* users;
                          std::int32_t count;
                          ~Free() { vlim::ffi::free_c_users(users, count); }
                        } free_users{users, count};
                        l(c, conv.type, conv.target.get(), conv.channel.get(), c_uid.get(), users,
                          count);
                      });
            });
      });
}

int32_t vlim_engine_set_read_receipt_response_v2_listener(
    VlimEngine* engine, void* context, VlimReadReceiptResponseV2Listener listener) {
  return set_listener("vlim_engine_set_read_receipt_response_v2_listener", engine, context,
                      listener, &CEventListeners::read_receipt_response_v2,
                      [](const vlim::EngineSync& sync, auto slot) {
                        return sync.set_read_receipt_response_v2_listener(
                            [slot](vlim::ConversationIdentifier id, std::string uid,
                                   std::uint32_t read_count, std::uint32_t total_count) {
                              deliver(slot, "the group read-receipt listener",
                                      [&](void* c, VlimReadReceiptResponseV2Listener l) {
                                        const CConversation conv(id);
                                        const CString c_uid = to_owned_cstring(uid);
                                        l(c, conv.type, conv.target.get(), conv.channel.get(),
                                          c_uid.get(), static_cast<std::int32_t>(read_count),
                                          static_cast<std::int32_t>(total_count));
                                      });
                            });
                      });
}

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
                        ConvertedArray<VlimMessageExpansionKvInfo, vlim::MessageExpansionKvInfo>
                            records(entries);
                        Converted<VlimMessageBox> record(std::move(message));
                        l(c, records.array.data(), records.array.count(), &record.record);
                      });
            });
      },
      NullHandleRecord::Write, true);
}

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
                        char** texts = vlim::ffi::new_c_texts(keys, count);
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
      NullHandleRecord::Write, true);
}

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
                                        l(c, &record.record, static_cast<std::uint32_t>(remaining));
                                      });
                            });
                      });
}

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

int32_t vlim_engine_set_conversation_status_listener(VlimEngine* engine, void* context,
                                                     VlimConversationStatusListener listener) {
  return set_listener("vlim_engine_set_conversation_status_listener", engine, context, listener,
                      &CEventListeners::conversation_status,
                      [](const vlim::EngineSync& sync, auto slot) {
                        return sync.set_conversation_status_listener(
                            [slot](std::vector<vlim::ConversationStatusChangeItem> items) {
                              // An empty change tells the host nothing.
                              if (items.empty()) return;
                              deliver(slot, "the conversation-status listener",
                                      [&](void* c, VlimConversationStatusListener l) {
                                        ConvertedArray<VlimConversationStatusChangeItem,
                                                       vlim::ConversationStatusChangeItem>
                                            records(items);
                                        l(c, records.array.data(), records.array.count());
                                      });
                            });
                      });
}

int32_t vlim_engine_set_typing_status_listener(VlimEngine* engine, void* context,
                                               VlimTypingStatusListener listener) {
  return set_listener(
      "vlim_engine_set_typing_status_listener", engine, context, listener,
      &CEventListeners::typing_status, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_typing_status_listener([slot](vlim::ConversationType type,
                                                      std::string target, std::string channel,
                                                      std::vector<vlim::TypingStatus> statuses) {
          deliver(slot, "the typing listener", [&](void* c, VlimTypingStatusListener l) {
            const CString c_target = to_owned_cstring(target);
            const CString c_channel = to_owned_cstring(channel);
            ConvertedArray<VlimTypingStatus, vlim::TypingStatus> records(statuses);
            l(c, type.to_i32(), c_target.get(), c_channel.get(), records.array.data(),
              records.array.count());
          });
        });
      });
}

int32_t vlim_engine_set_sync_conversation_read_status_listener(
    VlimEngine* engine, void* context, VlimSyncConversationReadStatusListener listener) {
  return set_listener("vlim_engine_set_sync_conversation_read_status_listener", engine, context,
                      listener, &CEventListeners::sync_conversation_read_status,
                      [](const vlim::EngineSync& sync, auto slot) {
                        return sync.set_sync_conversation_read_status_listener(
                            [slot](vlim::ConversationType type, std::string target,
                                   std::string channel, std::int64_t time) {
                              deliver(slot, "the read-status sync listener",
                                      [&](void* c, VlimSyncConversationReadStatusListener l) {
                                        const CString c_target = to_owned_cstring(target);
                                        const CString c_channel = to_owned_cstring(channel);
                                        l(c, type.to_i32(), c_target.get(), c_channel.get(), time);
                                      });
                            });
                      });
}

int32_t vlim_engine_set_chatroom_status_listener(VlimEngine* engine, void* context,
                                                 VlimChatroomStatusListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_status_listener", engine, context, listener,
      &CEventListeners::chatroom_status, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_status_listener(
            [slot](std::string room_id, vlim::ChatroomStatus status) {
              deliver(slot, "the chat-room status listener",
                      [&](void* c, VlimChatroomStatusListener l) {
                        const CString room = to_owned_cstring(room_id);
                        const std::int32_t code =
                            status.error() ? vlim::ffi::to_c_error(*status.error()) : 0;
                        const auto joined = status.joined_info();
                        if (!joined)
                          return l(c, code, room.get(), c_chatroom_status(status), nullptr);
                        const VlimChatroomJoinedInfo record = vlim::ffi::to_c(*joined);
                        l(c, code, room.get(), c_chatroom_status(status), &record);
                      });
            });
      });
}

int32_t vlim_engine_set_chatroom_member_changed_listener(
    VlimEngine* engine, void* context, VlimChatroomMemberChangedListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_member_changed_listener", engine, context, listener,
      &CEventListeners::chatroom_member_changed, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_member_changed_listener(
            [slot](vlim::ChatroomMemberChangeInfo info) {
              deliver(slot, "the member-changed listener",
                      [&](void* c, VlimChatroomMemberChangedListener l) {
                        Converted<VlimChatroomMemberChangeInfo> record(std::move(info));
                        l(c, &record.record);
                      });
            });
      });
}

int32_t vlim_engine_set_chatroom_member_banned_listener(VlimEngine* engine, void* context,
                                                        VlimChatroomMemberBannedListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_member_banned_listener", engine, context, listener,
      &CEventListeners::chatroom_member_banned, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_member_banned_listener(
            [slot](vlim::ChatroomMemberBannedInfo info) {
              deliver(slot, "the member-banned listener",
                      [&](void* c, VlimChatroomMemberBannedListener l) {
                        Converted<VlimChatroomMemberBannedInfo> record(std::move(info));
                        l(c, &record.record);
                      });
            });
      });
}

int32_t vlim_engine_set_chatroom_member_blocked_listener(
    VlimEngine* engine, void* context, VlimChatroomMemberBlockedListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_member_blocked_listener", engine, context, listener,
      &CEventListeners::chatroom_member_blocked, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_member_blocked_listener(
            [slot](vlim::ChatroomMemberBlockedInfo info) {
              deliver(slot, "the member-blocked listener",
                      [&](void* c, VlimChatroomMemberBlockedListener l) {
                        Converted<VlimChatroomMemberBlockedInfo> record(std::move(info));
                        l(c, &record.record);
                      });
            });
      });
}

int32_t vlim_engine_set_chatroom_multi_client_sync_listener(
    VlimEngine* engine, void* context, VlimChatroomMultiClientSyncListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_multi_client_sync_listener", engine, context, listener,
      &CEventListeners::chatroom_multi_client_sync, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_multi_client_sync_listener(
            [slot](vlim::ChatroomMultiClientSyncInfo info) {
              deliver(slot, "the multi-client sync listener",
                      [&](void* c, VlimChatroomMultiClientSyncListener l) {
                        Converted<VlimChatroomMultiClientSyncInfo> record(std::move(info));
                        l(c, &record.record);
                      });
            });
      });
}

int32_t vlim_engine_set_chatroom_kv_sync_listener(VlimEngine* engine, void* context,
                                                  VlimChatroomKvSyncListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_kv_sync_listener", engine, context, listener,
      &CEventListeners::chatroom_kv_sync, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_kv_sync_listener([slot](std::string room_id) {
          deliver(slot, "the key/value sync listener", [&](void* c, VlimChatroomKvSyncListener l) {
            const CString room = to_owned_cstring(room_id);
            l(c, room.get());
          });
        });
      });
}

int32_t vlim_engine_set_chatroom_kv_changed_listener(VlimEngine* engine, void* context,
                                                     VlimChatroomKvChangedListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_kv_changed_listener", engine, context, listener,
      &CEventListeners::chatroom_kv_changed,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_kv_changed_listener(
            kv_listener(slot, "the key/value changed listener"));
      },
      NullHandleRecord::Write, true);
}

int32_t vlim_engine_set_chatroom_kv_delete_listener(VlimEngine* engine, void* context,
                                                    VlimChatroomKvDeleteListener listener) {
  return set_listener(
      "vlim_engine_set_chatroom_kv_delete_listener", engine, context, listener,
      &CEventListeners::chatroom_kv_delete,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_chatroom_kv_delete_listener(
            kv_listener(slot, "the key/value delete listener"));
      },
      NullHandleRecord::Write, true);
}

int32_t vlim_engine_set_voip_call_info_listener(VlimEngine* engine, void* context,
                                                VlimVoipCallInfoListener listener) {
  return set_listener(
      "vlim_engine_set_voip_call_info_listener", engine, context, listener,
      &CEventListeners::voip_call_info, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_voip_call_info_listener([slot](vlim::RtcConfig config) {
          deliver(slot, "the call-settings listener", [&](void* c, VlimVoipCallInfoListener l) {
            Converted<VlimRtcConfig> record(std::move(config));
            l(c, &record.record);
          });
        });
      });
}

int32_t vlim_engine_set_rtc_heartbeat_send_listener(VlimEngine* engine, void* context,
                                                    VlimRtcHeartbeatSendListener listener) {
  return set_listener(
      "vlim_engine_set_rtc_heartbeat_send_listener", engine, context, listener,
      &CEventListeners::rtc_heartbeat_send,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_rtc_heartbeat_send_listener(
            [slot](std::string room_id, std::int64_t cancel_id) {
              deliver(slot, "the heartbeat listener", [&](void* c, VlimRtcHeartbeatSendListener l) {
                const CString room = to_owned_cstring(room_id);
                l(c, room.get(), cancel_id);
              });
            });
      },
      NullHandleRecord::Skip);
}

int32_t vlim_engine_set_rtc_heartbeat_send_result_listener(
    VlimEngine* engine, void* context, VlimRtcHeartbeatSendResultListener listener) {
  return set_listener(
      "vlim_engine_set_rtc_heartbeat_send_result_listener", engine, context, listener,
      &CEventListeners::rtc_heartbeat_send_result,
      [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_rtc_heartbeat_send_result_listener(
            [slot](vlim::EngineError error, std::string room_id, std::int64_t cancel_id,
                   std::int64_t version) {
              deliver(slot, "the heartbeat result listener",
                      [&](void* c, VlimRtcHeartbeatSendResultListener l) {
                        const CString room = to_owned_cstring(room_id);
                        l(c, vlim::ffi::to_c_error(error), room.get(), cancel_id, version);
                      });
            });
      },
      NullHandleRecord::Skip);
}

int32_t vlim_engine_set_rtc_room_event_listener(VlimEngine* engine, void* context,
                                                VlimRtcRoomEventListener listener) {
  return set_listener(
      "vlim_engine_set_rtc_room_event_listener", engine, context, listener,
      &CEventListeners::rtc_room_event, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_rtc_room_event_listener([slot](std::vector<std::uint8_t> bytes) {
          deliver(slot, "the room-event listener", [&](void* c, VlimRtcRoomEventListener l) {
            l(c, bytes.empty() ? nullptr : bytes.data(), static_cast<std::int32_t>(bytes.size()));
          });
        });
      });
}

int32_t vlim_engine_set_rtc_kv_signaling_listener(VlimEngine* engine, void* context,
                                                  VlimRtcKvSignalingListener listener) {
  return set_listener(
      "vlim_engine_set_rtc_kv_signaling_listener", engine, context, listener,
      &CEventListeners::rtc_kv_signaling, [](const vlim::EngineSync& sync, auto slot) {
        return sync.set_rtc_kv_signaling_listener([slot](std::vector<vlim::RtcKvInfo> entries) {
          deliver(slot, "the call key/value listener", [&](void* c, VlimRtcKvSignalingListener l) {
            ConvertedArray<VlimRtcKvInfo, vlim::RtcKvInfo> records(entries);
            l(c, records.array.data(), records.array.count());
          });
        });
      });
}

}  // extern "C"
