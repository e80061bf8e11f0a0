/*
 * Creates one slot per event kind up front, before any listener is given, and closes them together
 * on request. Setting and calling a listener happen on the slot, not here. Ownership is shared, so
 * a forwarding wrapper that copied a pointer can still reach its slot after this struct is gone.
 * Each pointer is filled by its member initializer and close_all dereferences it unchecked, so
 * code that resets one or moves it away breaks close_all. The slots are separate objects, and
 * closing them is not one atomic step.
 */
#pragma once
// The slots of the host's event listeners of one engine (messages, receipts,
// expansions, burn countdowns, conversations, typing, chat rooms, calls),
// each shared with the engine's forwarding wrapper of its kind.

#include <memory>

#include "engine/src/ffi/ffi_c_listener_cell.h"
#include "vlim.h"

namespace vlim::ffi {

// Copying this pointer shares the slot instead of duplicating it. A wrapper that may outlive the
// struct has to capture the pointer by value, since a reference to the member would dangle once
// the struct is destroyed.
template <class Fn>
using SharedSlot = std::shared_ptr<ListenerSlot<Fn>>;

// Default construction allocates all 30 slots, so no field starts out null. A copy of the struct
// points at the same slots, and close_all on either one closes them for both. A move leaves null
// pointers in the source, on which close_all must not be called.
struct CEventListeners {
  SharedSlot<VlimMessageReceivedListener> message_received =
      std::make_shared<ListenerSlot<VlimMessageReceivedListener>>();
  SharedSlot<VlimOfflineMessageSyncCompletedListener> offline_message_sync_completed =
      std::make_shared<ListenerSlot<VlimOfflineMessageSyncCompletedListener>>();
  SharedSlot<VlimMessageSearchableWordsListener> message_searchable_words =
      std::make_shared<ListenerSlot<VlimMessageSearchableWordsListener>>();
  SharedSlot<VlimSightCompressListener> sight_compress =
      std::make_shared<ListenerSlot<VlimSightCompressListener>>();
  SharedSlot<VlimMessageRecalledListener> message_recalled =
      std::make_shared<ListenerSlot<VlimMessageRecalledListener>>();
  SharedSlot<VlimMessageBlockedListener> message_blocked =
      std::make_shared<ListenerSlot<VlimMessageBlockedListener>>();
  SharedSlot<VlimReadReceiptReceivedListener> read_receipt_received =
      std::make_shared<ListenerSlot<VlimReadReceiptReceivedListener>>();
  SharedSlot<VlimReadReceiptRequestListener> read_receipt_request =
      std::make_shared<ListenerSlot<VlimReadReceiptRequestListener>>();
  SharedSlot<VlimReadReceiptResponseListener> read_receipt_response =
      std::make_shared<ListenerSlot<VlimReadReceiptResponseListener>>();
  // Held apart from read_receipt_response: a listener set in one slot does not replace the
  // listener in the other, and each needs its own close.
  SharedSlot<VlimReadReceiptResponseV2Listener> read_receipt_response_v2 =
      std::make_shared<ListenerSlot<VlimReadReceiptResponseV2Listener>>();
  SharedSlot<VlimMessageExpansionUpdateListener> message_expansion_update =
      std::make_shared<ListenerSlot<VlimMessageExpansionUpdateListener>>();
  SharedSlot<VlimMessageExpansionRemoveListener> message_expansion_remove =
      std::make_shared<ListenerSlot<VlimMessageExpansionRemoveListener>>();
  SharedSlot<VlimMessageDestructingListener> message_destructing =
      std::make_shared<ListenerSlot<VlimMessageDestructingListener>>();
  SharedSlot<VlimMessageDestructionStopListener> message_destruction_stop =
      std::make_shared<ListenerSlot<VlimMessageDestructionStopListener>>();
  SharedSlot<VlimConversationStatusListener> conversation_status =
      std::make_shared<ListenerSlot<VlimConversationStatusListener>>();
  SharedSlot<VlimTypingStatusListener> typing_status =
      std::make_shared<ListenerSlot<VlimTypingStatusListener>>();
  SharedSlot<VlimSyncConversationReadStatusListener> sync_conversation_read_status =
      std::make_shared<ListenerSlot<VlimSyncConversationReadStatusListener>>();
  SharedSlot<VlimChatroomStatusListener> chatroom_status =
      std::make_shared<ListenerSlot<VlimChatroomStatusListener>>();
  SharedSlot<VlimChatroomMemberChangedListener> chatroom_member_changed =
      std::make_shared<ListenerSlot<VlimChatroomMemberChangedListener>>();
  SharedSlot<VlimChatroomMemberBannedListener> chatroom_member_banned =
      std::make_shared<ListenerSlot<VlimChatroomMemberBannedListener>>();
  SharedSlot<VlimChatroomMemberBlockedListener> chatroom_member_blocked =
      std::make_shared<ListenerSlot<VlimChatroomMemberBlockedListener>>();
  SharedSlot<VlimChatroomMultiClientSyncListener> chatroom_multi_client_sync =
      std::make_shared<ListenerSlot<VlimChatroomMultiClientSyncListener>>();
  SharedSlot<VlimChatroomKvSyncListener> chatroom_kv_sync =
      std::make_shared<ListenerSlot<VlimChatroomKvSyncListener>>();
  SharedSlot<VlimChatroomKvChangedListener> chatroom_kv_changed =
      std::make_shared<ListenerSlot<VlimChatroomKvChangedListener>>();
  SharedSlot<VlimChatroomKvDeleteListener> chatroom_kv_delete =
      std::make_shared<ListenerSlot<VlimChatroomKvDeleteListener>>();
  SharedSlot<VlimVoipCallInfoListener> voip_call_info =
      std::make_shared<ListenerSlot<VlimVoipCallInfoListener>>();
  SharedSlot<VlimRtcHeartbeatSendListener> rtc_heartbeat_send =
      std::make_shared<ListenerSlot<VlimRtcHeartbeatSendListener>>();
  // A slot of its own beside rtc_heartbeat_send, so setting or closing either one leaves the other
  // as it was.
  SharedSlot<VlimRtcHeartbeatSendResultListener> rtc_heartbeat_send_result =
      std::make_shared<ListenerSlot<VlimRtcHeartbeatSendResultListener>>();
  SharedSlot<VlimRtcRoomEventListener> rtc_room_event =
      std::make_shared<ListenerSlot<VlimRtcRoomEventListener>>();
  SharedSlot<VlimRtcKvSignalingListener> rtc_kv_signaling =
      std::make_shared<ListenerSlot<VlimRtcKvSignalingListener>>();

  // Closes the slots one by one in declaration order and leaves the pointers set, so a wrapper
  // that still holds a slot finds a live object. The list is kept by hand and the compiler does
  // not compare it with the fields: a slot added above without a line here would stay open. An
  // exception from one close would skip the ones after it.
  void close_all() {
    message_received->close();
    offline_message_sync_completed->close();
    message_searchable_words->close();
    sight_compress->close();
    message_recalled->close();
    message_blocked->close();
    read_receipt_received->close();
    read_receipt_request->close();
    read_receipt_response->close();
    read_receipt_response_v2->close();
    message_expansion_update->close();
    message_expansion_remove->close();
    message_destructing->close();
    message_destruction_stop->close();
    conversation_status->close();
    typing_status->close();
    sync_conversation_read_status->close();
    chatroom_status->close();
    chatroom_member_changed->close();
    chatroom_member_banned->close();
    chatroom_member_blocked->close();
    chatroom_multi_client_sync->close();
    chatroom_kv_sync->close();
    chatroom_kv_changed->close();
    chatroom_kv_delete->close();
    voip_call_info->close();
    rtc_heartbeat_send->close();
    rtc_heartbeat_send_result->close();
    rtc_room_event->close();
    rtc_kv_signaling->close();
  }
};

}  // namespace vlim::ffi
