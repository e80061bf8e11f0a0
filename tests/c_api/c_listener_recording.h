/*
 * Turns each listener call into one line of text, so that a test can check a whole call by
 * comparing strings. The engine passes back the context pointer given when the listener was set;
 * the function formats its arguments and hands the text to `note`, which adds it to the recorder
 * behind that pointer. The recorder therefore has to outlive the engine's last call. Arguments are
 * read only during the call, and what is kept is text, not the engine's pointers. The exact
 * punctuation is shared with the expected strings of the tests, so a changed format must be
 * changed there too. `raise` drives the same functions straight from a listener slot, with no
 * server involved, and `heard` reads the lines back.
 */
#pragma once
// The host's side of the event-listener tests: one recording function per
// listener, of the listener's C signature, writing each call's values as
// text into the CCallRecorder its context points at; a received text
// message; and a test class over a C engine whose listener registry a test
// may call as the engine's reporting code does.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/c_api/c_built_engine.h"
#include "tests/c_api/c_host_recorder.h"
#include "vlim.h"

namespace vlim::test {

// Names a message by its uid and target, as in "recalled-uid/peer". A null message becomes
// "<null>", so it shows up as a failed comparison and not as a crash.
inline std::string c_box(const VlimMessageBox* m) {
  return m == nullptr ? "<null>" : c_text(m->message_uid) + "/" + c_text(m->target_id);
}
// The recorded code is 0 whatever the listener reports; listeners that receive a code write it
// into the text instead.
inline void note(void* c, const std::string& values) {
  recorder_of(c).add(c, 0, values);
}

// One recording function per listener, of the listener's C signature.
inline void on_received(void* c, const VlimMessageBox* m, const VlimMessageReceivedInfo* info) {
  // `info` is read without a null check, unlike the message, so a caller has to pass one.
  note(c, "received " + c_box(m) + " " + std::to_string(info->left) + "," +
              std::to_string(info->has_more) + "," + std::to_string(info->is_offline));
}
inline void on_offline_done(void* c) {
  note(c, "offline done");
}
inline void on_recalled(void* c, const VlimMessageBox* m, const VlimRecallNotificationMessage* n) {
  // The parentheses confine the conditional to the notification's part, since + binds tighter than
  // ?:. A recall by "peer" at time 1000 with admin 0 ends in " peer,1000,0".
  note(c, "recalled " + c_box(m) + " " +
              (n == nullptr ? "<null>"
                            : c_text(n->operator_id) + "," + std::to_string(n->recall_time) + "," +
                                  std::to_string(n->admin)));
}
inline void on_blocked(void* c, const VlimMessageBlockInfo* b) {
  note(c, "blocked " + std::to_string(b->conv_type) + "," + c_text(b->target_id) + "," +
              c_text(b->block_message_uid));
}
inline void on_receipt(void* c, const VlimMessageBox* m) {
  note(c, "receipt " + c_box(m));
}
inline void on_receipt_request(void* c, int32_t type, const char* target, const char* channel,
                               const char* uid) {
  // An empty channel leaves two commas side by side, as in "request 3,group-1,,group-uid".
  note(c, "request " + std::to_string(type) + "," + c_text(target) + "," + c_text(channel) + "," +
              c_text(uid));
}
inline void on_receipt_response(void* c, int32_t type, const char* target, const char* channel,
                                const char* uid, const VlimReadReceiptUserInfo* users,
                                int32_t count) {
  std::string values = "response " + std::to_string(type) + "," + c_text(target) + "," +
                       c_text(channel) + "," + c_text(uid) + " [";
  for (int32_t i = 0; i < count; ++i) {
    values += c_text(users[i].user_id) + "@" + std::to_string(users[i].read_time) + ";";
  }
  // With a count of 0 the brackets are empty whether or not there is an array; the " null" suffix
  // tells a null array from an empty one.
  note(c, values + "]" + (users == nullptr ? " null" : ""));
}
inline void on_receipt_v2(void* c, int32_t type, const char* target, const char* channel,
                          const char* uid, int32_t read, int32_t total) {
  note(c, "v2 " + std::to_string(type) + "," + c_text(target) + "," + c_text(channel) + "," +
              c_text(uid) + "," + std::to_string(read) + "/" + std::to_string(total));
}
inline void on_expansion_update(void* c, const VlimMessageExpansionKvInfo* entries, int32_t count,
                                const VlimMessageBox* m) {
  // Holds just the entries passed to the listener, not the message's whole expansion: putting b=2
  // on a message that already has a=1 gives "update [b=2;]".
  std::string values = "update [";
  for (int32_t i = 0; i < count; ++i)
    values += c_text(entries[i].key) + "=" + c_text(entries[i].value) + ";";
  note(c, values + "] " + c_box(m));
}
inline void on_expansion_remove(void* c, const char* const* keys, int32_t count,
                                const VlimMessageBox* m) {
  std::string values = "remove [";
  for (int32_t i = 0; i < count; ++i) values += c_text(keys[i]) + ";";
  note(c, values + "] " + c_box(m));
}
inline void on_destructing(void* c, const VlimMessageBox* m, uint32_t remaining) {
  // `remaining` is what is left after the tick: a burn of 2 seconds is recorded as 1 and then 0.
  note(c, "burning " + c_box(m) + " " + std::to_string(remaining));
}
inline void on_destruction_stop(void* c, const VlimMessageBox* m) {
  note(c, "burn stopped " + c_box(m));
}
inline void on_conversation_status(void* c, const VlimConversationStatusChangeItem* items,
                                   int32_t count) {
  std::string values = "conversations [";
  for (int32_t i = 0; i < count; ++i) {
    // The pin and mute level are optional, passed as pointers. A null one prints "-", which keeps
    // it apart from a real 0 and from a mute level of -1: pinned with level -1 reads
    // "1,amy,1,-1;".
    values += std::to_string(items[i].conv_type) + "," + c_text(items[i].target_id) + "," +
              (items[i].is_top == nullptr ? "-" : std::to_string(*items[i].is_top)) + "," +
              (items[i].mute_level == nullptr ? "-" : std::to_string(*items[i].mute_level)) + ";";
  }
  note(c, values + "]");
}
inline void on_read_status(void* c, int32_t type, const char* target, const char* channel,
                           int64_t time) {
  note(c, "read status " + std::to_string(type) + "," + c_text(target) + "," + c_text(channel) +
              "," + std::to_string(time));
}
inline void on_chatroom_status(void* c, int32_t code, const char* room, int32_t status,
                               const VlimChatroomJoinedInfo* joined) {
  std::string values =
      "room " + std::to_string(code) + "," + c_text(room) + "," + std::to_string(status) + ",";
  if (joined == nullptr) {
    values += "<null>";
  } else {
    // The three ban bits, lowest first, and the whitelist bit are written without separators. A
    // ban state of 5 has bits 1, 0, 1, so with whitelist state 1, creation time 1234 and 7 members
    // the text is "1234:7:1011".
    values += std::to_string(joined->create_time) + ":" + std::to_string(joined->member_count) +
              ":" + std::to_string(joined->ban_state_bit0) +
              std::to_string(joined->ban_state_bit1) + std::to_string(joined->ban_state_bit2) +
              std::to_string(joined->whitelist_bit0);
  }
  note(c, values);
}
inline void on_member_changed(void* c, const VlimChatroomMemberChangeInfo* info) {
  std::string values =
      "members " + c_text(info->chatroom_id) + "," + std::to_string(info->member_count) + " [";
  for (int32_t i = 0; i < info->action_count; ++i) {
    values +=
        c_text(info->actions[i].user_id) + ":" + std::to_string(info->actions[i].status) + ";";
  }
  note(c, values + "]");
}
inline void on_banned(void* c, const VlimChatroomMemberBannedInfo* info) {
  std::string values = "banned " + c_text(info->chatroom_id) + "," +
                       std::to_string(info->event_type) + "," +
                       std::to_string(info->duration_time) + " [";
  for (int32_t i = 0; i < info->user_count; ++i) values += c_text(info->user_ids[i]) + ";";
  note(c, values + "] " + c_text(info->extra));
}
inline void on_blocked_member(void* c, const VlimChatroomMemberBlockedInfo* info) {
  // Records the number of users but not their ids, so calls for different users with the same
  // count read alike.
  note(c, "member blocked " + c_text(info->chatroom_id) + "," + std::to_string(info->event_type) +
              "," + std::to_string(info->user_count));
}
inline void on_multi_client(void* c, const VlimChatroomMultiClientSyncInfo* info) {
  note(c, "multi " + c_text(info->chatroom_id) + "," + std::to_string(info->event_type) + "," +
              std::to_string(info->quit_type) + "," + std::to_string(info->operate_time) + "," +
              c_text(info->extra));
}
inline void on_kv_sync(void* c, const char* room) {
  note(c, "kv sync " + c_text(room));
}
// Shared by the change and delete listeners, so both show entries alike. A deleted entry with an
// empty value still prints its equals sign, as in "room-a [a=;]".
inline std::string kv_values(const char* room, const VlimChatroomKvInfo* entries, int32_t count) {
  std::string values = c_text(room) + " [";
  for (int32_t i = 0; i < count; ++i)
    values += c_text(entries[i].key) + "=" + c_text(entries[i].value) + ";";
  return values + "]";
}
inline void on_kv_changed(void* c, const char* room, const VlimChatroomKvInfo* entries,
                          int32_t count) {
  note(c, "kv changed " + kv_values(room, entries, count));
}
inline void on_kv_delete(void* c, const char* room, const VlimChatroomKvInfo* entries,
                         int32_t count) {
  note(c, "kv delete " + kv_values(room, entries, count));
}
inline void on_call_info(void* c, const VlimRtcConfig* config) {
  // The call info goes last because it can be JSON with commas of its own, which would blur the
  // fields after it.
  note(c, "call " + c_text(config->log_server) + "," + c_text(config->data_center) + "," +
              std::to_string(config->open_gzip) + "," + c_text(config->voip_call_info));
}
inline void on_heartbeat(void* c, const char* room, int64_t cancel_id) {
  // The cancel id has to stay last: the heartbeat test takes everything after the first comma as
  // the id and builds its expected results from it.
  note(c, "heartbeat " + c_text(room) + "," + std::to_string(cancel_id));
}
inline void on_heartbeat_result(void* c, int32_t code, const char* room, int64_t cancel_id,
                                int64_t version) {
  note(c, "heartbeat result " + std::to_string(code) + "," + c_text(room) + "," +
              std::to_string(cancel_id) + "," + std::to_string(version));
}
inline void on_room_event(void* c, const uint8_t* bytes, int32_t length) {
  // The length bounds the bytes, so no terminator is needed and zero bytes are kept. It must not
  // be negative, as the cast would turn it into a huge size.
  note(c, "room event " +
              std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}
inline void on_rtc_kv(void* c, const VlimRtcKvInfo* entries, int32_t count) {
  std::string values = "rtc kv [";
  for (int32_t i = 0; i < count; ++i)
    values += c_text(entries[i].key) + "=" + c_text(entries[i].value) + ";";
  note(c, values + "]");
}

inline MessageBox text_message(std::string uid, std::string target = "peer") {
  TextMessage content;
  content.content = "hello";
  // The message type is spelled out here, so no engine is needed to build the message. Only the
  // uid is set afterwards; a test that depends on other fields, such as direction or sent time,
  // sets them itself.
  auto m = MessageBox::new_(
      ConversationType::Private, std::move(target), "",
      into_message_content(std::move(content),
                           MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false}));
  m.message_uid = std::move(uid);
  return m;
}

// Calls the engine's listener of `slot` as its reporting code does.
template <class Slot, class... Args>
inline void raise(Slot& slot, Args&&... args) {
  // The guard is declared in the if statement so that it lives until the listener returns.
  // `*guard` tests whether a listener is set and `**guard` is the listener itself; with none set,
  // nothing is called.
  if (auto guard = slot.permit(); *guard) (**guard)(std::forward<Args>(args)...);
}

class CListeners : public CBuiltEngine {
 protected:
  // Gives access to the listener slots that `raise` takes, through the context of the engine from
  // `c_engine()`.
  StatusManager& manager() { return c_engine()->sync.context()->status_manager(); }

  // The values of each call, in order.
  static std::vector<std::string> heard(CCallRecorder& got) {
    // Takes what has been recorded so far without waiting. For events that arrive from another
    // thread, wait on the recorder first, or the list may be short.
    std::vector<std::string> values;
    for (const auto& call : got.calls()) values.push_back(call.values);
    return values;
  }
};

}  // namespace vlim::test
