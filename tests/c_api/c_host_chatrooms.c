/* Chat rooms, their key/value entries, public services, call signalling,
 * heartbeats, call entries and the push switches, driven by the connected
 * engine against the peer servers: each call's callback is awaited and its
 * values checked. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "c_host.h"
#include "vlim.h"

/* The calls share this one room, and the steps build on each other: rooms joins it, room_entries
   writes and deletes its entries, signalling sends to it, and host_chatrooms leaves it at the end.
   on_room_info and on_heartbeat_result also compare the room id they are given with it. */
#define ROOM "demo-room"

/* What one call's callback reported. */
struct RoomReply {
  /* Its mutex guards the fields below as well: reset and done write them while holding it. The
     checks read them without it, but only after room_wait has returned 1. */
  struct HostLatch latch;
  int32_t code;
  int present; /* the record or array was not null */
  /* The meaning depends on the callback: a member total, a number of entries or keys, a byte
     length, or a flag as 0 or 1. */
  int32_t count;
  char text[256];
};

/* Has to run before each call. Otherwise the latch still holds the previous call's raise, and
   room_wait would return at once with the old values. */
static void room_reply_reset(struct RoomReply* reply) {
  pthread_mutex_lock(&reply->latch.mutex);
  reply->latch.count = 0;
  /* No success check accepts -1, so a code that was not filled in cannot pass for 0. */
  reply->code = -1;
  reply->present = 0;
  reply->count = -1;
  reply->text[0] = '\0';
  pthread_mutex_unlock(&reply->latch.mutex);
}

/* The common end of the callbacks that report to a RoomReply. It stores the values first and
   raises the latch last, so a woken host finds them complete. The text is copied, so callers may
   pass a local buffer or a string they only borrow. */
static void room_reply_done(struct RoomReply* reply, int32_t code, int present, int32_t count,
                            const char* text) {
  pthread_mutex_lock(&reply->latch.mutex);
  reply->code = code;
  reply->present = present;
  reply->count = count;
  /* Cuts the text to 255 characters and always terminates it; null is kept as an empty string. */
  snprintf(reply->text, sizeof reply->text, "%s", text == NULL ? "" : text);
  pthread_mutex_unlock(&reply->latch.mutex);
  /* Raised after the unlock, since the mutex is not recursive and the raise works on the same
     latch. */
  host_latch_raise(&reply->latch);
}

/* One static reply serves all the calls here, so they have to run one after another: reset, call,
   wait, check. */
static struct RoomReply reply = {HOST_LATCH_INIT, -1, 0, -1, ""};

/* Waits for the one callback of the call just made. */
static int room_wait(void) {
  const int came = host_latch_wait(&reply.latch, 1, 60);
  /* A missing callback is counted as a failure here, so callers use the result only to skip checks
     on values that never came. */
  CHECK(came);
  return came;
}

static void on_room_code(void* context, int32_t code) {
  room_reply_done(context, code, 0, 0, NULL);
}
static void on_room_joined(void* context, int32_t code, const VlimChatroomJoinedInfo* joined) {
  room_reply_done(context, code, joined != NULL, joined == NULL ? 0 : joined->member_count, NULL);
}
static void on_room_info(void* context, int32_t code, const VlimChatroomInfo* info) {
  char members[128] = "";
  if (info != NULL) {
    for (int32_t i = 0; i < info->member_count; ++i) {
      /* Appends behind what is there. After "demo-user;" used is 10, so the next id starts at
         offset 10. used stays at most 127, which leaves room for at least the terminator, and a
         long list is cut rather than overrun. */
      size_t used = strlen(members);
      snprintf(members + used, sizeof members - used, "%s;", info->members[i].user_id);
    }
  }
  /* present asks for more here than in the other callbacks: the info must also name ROOM. The
     count is the room's total, not the number of members listed. */
  room_reply_done(context, code, info != NULL && strcmp(info->chatroom_id, ROOM) == 0,
                  info == NULL ? 0 : info->total_member_count, members);
}
static void on_room_failed_keys(void* context, int32_t code, const VlimChatroomKeyErrorInfo* keys,
                                int32_t count) {
  /* Only the first failed key is kept, and the array is not touched when the count is 0. */
  room_reply_done(context, code, keys != NULL, count, count > 0 ? keys[0].key : NULL);
}
static void on_room_entries(void* context, int32_t code, const VlimChatroomKvInfo* entries,
                            int32_t count) {
  /* Starts empty so that the first strlen gives 0. The pair color and green becomes
     "color=green;", and a second pair would follow at offset 12. */
  char text[128] = "";
  for (int32_t i = 0; i < count; ++i) {
    size_t used = strlen(text);
    snprintf(text + used, sizeof text - used, "%s=%s;", entries[i].key, entries[i].value);
  }
  room_reply_done(context, code, entries != NULL, count, text);
}
static void on_room_service(void* context, int32_t code, const VlimPublicServiceInfo* service) {
  room_reply_done(context, code, service != NULL, 0, NULL);
}
static void on_room_services(void* context, int32_t code, const VlimPublicServiceInfo* services,
                             int32_t count) {
  room_reply_done(context, code, services != NULL, count, NULL);
}
/* The answer bytes are the host's: written down, then released. */
static void on_room_bytes(void* context, int32_t code, uint8_t* bytes, int32_t length) {
  char text[64] = "";
  /* Turns small byte values into digits, so 0, 1, 2 becomes "012". At most 20 bytes are written
     down, though the full length is still reported as the count. */
  for (int32_t i = 0; i < length && i < 20; ++i) text[i] = (char)('0' + bytes[i]);
  text[length < 20 ? length : 20] = '\0';
  /* Taken before the release, because the pointer's value may not be used afterwards. */
  const int present = bytes != NULL;
  vlim_free_bytes(bytes);
  room_reply_done(context, code, present, length, text);
}
static void on_room_key_value(void* context, int32_t code, const char* key, const char* value) {
  char text[128];
  snprintf(text, sizeof text, "%s=%s", key == NULL ? "<null>" : key,
           value == NULL ? "<null>" : value);
  room_reply_done(context, code, key != NULL && value != NULL, 0, text);
}
static void on_room_flag(void* context, int32_t code, bool value) {
  /* The flag travels in count. The reset leaves -1 there, so false, stored as 0, still differs
     from no answer. */
  room_reply_done(context, code, 1, value, NULL);
}

/* The heartbeat's outcome, from the result listener. */
static struct HostLatch heartbeats = HOST_LATCH_INIT;
/* Atomic because the listener may run on an engine thread while the host reads it. */
static atomic_int heartbeat_bad;
static void on_heartbeat_result(void* context, int32_t code, const char* room, int64_t cancel_id,
                                int64_t version) {
  (void)context;
  /* The null test comes before strcmp and guards it. A bad result is counted before the raise, so
     the host sees it once its wait ends. */
  if (code != 0 || room == NULL || strcmp(room, ROOM) != 0 || cancel_id <= 0 || version != 1) {
    atomic_fetch_add(&heartbeat_bad, 1);
  }
  host_latch_raise(&heartbeats);
}

static void rooms(VlimEngine* engine) {
  room_reply_reset(&reply);
  vlim_engine_join_chatroom(engine, ROOM, -1, &reply, on_room_joined);
  /* A refused argument still reaches the callback, with an error code and no joined info. */
  if (room_wait()) CHECK(reply.code == VlimEngineError_InvalidArgumentCount && !reply.present);

  room_reply_reset(&reply);
  vlim_engine_join_chatroom(engine, ROOM, 0, &reply, on_room_joined);
  if (room_wait()) CHECK(reply.code == 0 && reply.present && reply.count == 2);
  room_reply_reset(&reply);
  vlim_engine_join_existing_chatroom(engine, ROOM, 5, &reply, on_room_joined);
  if (room_wait()) CHECK(reply.code == 0 && reply.present);

  room_reply_reset(&reply);
  vlim_engine_get_chatroom_info(engine, ROOM, 1, 1, &reply, on_room_info);
  if (room_wait()) {
    /* The room counts two members while the list holds only "demo-user": total and list are
       separate values. */
    CHECK(reply.code == 0 && reply.present && reply.count == 2);
    CHECK(strcmp(reply.text, "demo-user;") == 0);
  }
}

static void room_entries(VlimEngine* engine) {
  VlimChatroomKvInfo entries[2] = {{"color", "green"}, {"size", "large"}};
  room_reply_reset(&reply);
  vlim_engine_set_chatroom_kvs(engine, NULL, NULL, 0, 0, 0, &reply, on_room_failed_keys);
  /* With the room id, entries and count all missing, the room id is the error reported. */
  if (room_wait()) CHECK(reply.code == VlimEngineError_InvalidArgumentChatroomId);
  room_reply_reset(&reply);
  vlim_engine_set_chatroom_kvs(engine, ROOM, entries, 2, 1, 0, &reply, on_room_failed_keys);
  /* Success hands over no failed keys: a null array and a count of 0. */
  if (room_wait()) CHECK(reply.code == 0 && !reply.present && reply.count == 0);

  const char* keys[2] = {"color", "size"};
  room_reply_reset(&reply);
  vlim_engine_get_local_chatroom_kv_by_keys(engine, ROOM, keys, 2, &reply, on_room_entries);
  if (room_wait()) CHECK(reply.code == 0 && reply.count == 2);

  room_reply_reset(&reply);
  /* keys + 1 with a count of 1 names only "size", so "color" is the entry left for the read below. */
  vlim_engine_delete_chatroom_kvs(engine, ROOM, keys + 1, 1, 0, &reply, on_room_failed_keys);
  if (room_wait()) CHECK(reply.code == 0);

  /* The room's entries were never synchronised: the server's are read. */
  room_reply_reset(&reply);
  vlim_engine_get_chatroom_all_kvs(engine, ROOM, &reply, on_room_entries);
  if (room_wait()) CHECK(reply.code == 0 && strcmp(reply.text, "color=green;") == 0);
}

static void public_services(VlimEngine* engine) {
  room_reply_reset(&reply);
  vlim_engine_get_local_public_service(engine, "no-such-service", &reply, on_room_service);
  /* An unknown service is no error: the code is 0 and the record null. */
  if (room_wait()) CHECK(reply.code == 0 && !reply.present);
  room_reply_reset(&reply);
  vlim_engine_get_local_all_public_services(engine, &reply, on_room_services);
  if (room_wait()) CHECK(reply.code == 0 && !reply.present && reply.count == 0);
}

static void signalling(VlimEngine* engine) {
  const uint8_t data[4] = {7, 0, 7, 0};
  /* Starts at -1 so that the check for a positive id proves the call wrote it. */
  int64_t cancel_id = -1;
  room_reply_reset(&reply);
  vlim_engine_send_rtc_signaling(engine, ROOM, "demoSignal", 1, data, 4, 10, NULL, &reply,
                                 on_room_bytes);
  if (room_wait()) CHECK(reply.code == VlimEngineError_InvalidArgumentVersion);

  room_reply_reset(&reply);
  vlim_engine_send_rtc_signaling(engine, ROOM, "demoSignal", 1, data, 4, 10, &cancel_id, &reply,
                                 on_room_bytes);
  /* Checked before the wait: the id is set by the time the call returns, not by the callback. */
  CHECK(cancel_id > 0);
  if (room_wait()) {
    CHECK(reply.code == 0 && reply.present && reply.count == 10);
    CHECK(strcmp(reply.text, "0123456789") == 0);
  }
  room_reply_reset(&reply);
  vlim_engine_send_rtc_signaling(engine, ROOM, "demoNotice", 0, data, 2, 10, &cancel_id, &reply,
                                 on_room_bytes);
  /* This send gets no answer bytes, so on_room_bytes hands null to vlim_free_bytes here. */
  if (room_wait()) CHECK(reply.code == 0 && !reply.present && reply.count == 0);
  /* Answered already: the cancel finds nothing left to stop. */
  CHECK(vlim_engine_cancel_rtc_signaling(engine, &cancel_id, 1) == 0);
  CHECK(vlim_engine_cancel_rtc_signaling(engine, &cancel_id, 0) ==
        VlimEngineError_InvalidArgumentCount);

  int64_t none = -1;
  room_reply_reset(&reply);
  vlim_engine_send_rtc_signaling(engine, ROOM, "demoSignal", 1, data, 4, 0, &none, &reply,
                                 on_room_bytes);
  if (room_wait()) CHECK(reply.code == VlimEngineError_InvalidArgumentTimeoutSeconds);
  /* The refused send overwrote the -1 with 0, so no id from it can be mistaken for a running
     request. */
  CHECK(none == 0);

  /* Set before the heartbeat is sent, or its result could arrive with nobody listening. */
  CHECK(vlim_engine_set_rtc_heartbeat_send_result_listener(engine, NULL, on_heartbeat_result) == 0);
  const char* rooms_of_call[1] = {ROOM};
  CHECK(vlim_engine_send_rtc_heartbeat(engine, rooms_of_call, 1, 10) == 0);
  /* One room was sent, so one raise is awaited. This latch is not reset anywhere, so a second
     heartbeat would have to wait for a count of 2. */
  CHECK(host_latch_wait(&heartbeats, 1, 60));
  CHECK(atomic_load(&heartbeat_bad) == 0);
  CHECK(vlim_engine_set_rtc_heartbeat_send_result_listener(engine, NULL, NULL) == 0);

  room_reply_reset(&reply);
  vlim_engine_rtc_set_kv_signaling(engine, "demo-peer", "call-key", "call-value", &reply,
                                   on_room_key_value);
  if (room_wait()) CHECK(reply.code == 0 && strcmp(reply.text, "call-key=call-value") == 0);
}

static void push_switches(VlimEngine* engine) {
  room_reply_reset(&reply);
  /* One switch is turned on and the other off, so a getter that returned a fixed value, or read
     the wrong switch, would fail one of the checks. */
  vlim_engine_set_push_content_show_status(engine, 1, &reply, on_room_code);
  if (room_wait()) CHECK(reply.code == 0);
  room_reply_reset(&reply);
  vlim_engine_get_push_content_show_status(engine, &reply, on_room_flag);
  if (room_wait()) CHECK(reply.code == 0 && reply.count == 1);
  room_reply_reset(&reply);
  vlim_engine_set_push_receive_status(engine, 0, &reply, on_room_code);
  if (room_wait()) CHECK(reply.code == 0);
  room_reply_reset(&reply);
  vlim_engine_get_push_receive_status(engine, &reply, on_room_flag);
  if (room_wait()) CHECK(reply.code == 0 && reply.count == 0);
}

static void on_room_message(void* context, int32_t code, const VlimMessageBox* message) {
  room_reply_done(context, code, message != NULL, 0, NULL);
}

/* A media send without an engine is refused on the result callback. */
static void media_send_refused(void) {
  room_reply_reset(&reply);
  /* All the other pointers are null too, yet the missing engine is what gets reported. */
  vlim_engine_send_media_message(NULL, NULL, NULL, &reply, on_room_message, NULL, NULL, NULL);
  if (room_wait()) CHECK(reply.code == VlimEngineError_InvalidArgumentEngineSync && !reply.present);
}

void host_chatrooms(VlimEngine* engine, const struct Peers* peers) {
  (void)peers;
  media_send_refused();
  rooms(engine);
  room_entries(engine);
  public_services(engine);
  signalling(engine);
  push_switches(engine);
  /* Leaving comes last because the steps above work on the joined room. */
  room_reply_reset(&reply);
  vlim_engine_quit_chatroom(engine, ROOM, &reply, on_room_code);
  if (room_wait()) CHECK(reply.code == 0);
}
