/* The stored messages as a C host drives them on the connected engine: the
 * history the peer servers keep of the conversation with the peer, pulled,
 * deleted and cleaned there, and messages the host inserts, reads, pages,
 * searches, edits and deletes. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "c_host.h"
#include "vlim.h"

/* What one message-list callback handed over, copied before it returned. */
#define STORE_MAX_LIST 32
/* The latch's mutex guards the other fields while the callback fills them. The arrays hold the
   first STORE_MAX_LIST messages, whereas count keeps the number the callback was given, so a loop
   over them must test both bounds. */
struct StoreList {
  struct HostLatch latch;
  int32_t code;
  int32_t count;
  /* Tells a null list from an empty one, which count alone cannot do. */
  int null_array;
  /* Texts are cut to 63 characters, and a null text is kept as "". */
  char uids[STORE_MAX_LIST][64];
  char targets[STORE_MAX_LIST][64];
  int64_t sent_times[STORE_MAX_LIST];
  int64_t ids[STORE_MAX_LIST];
};
/* The code starts at -1, so a callback that did not come cannot pass for success, which is 0. */
#define STORE_LIST_INIT                             \
  {                                                 \
    HOST_LATCH_INIT, -1, 0, 0, {{0}}, {{0}}, {0}, { \
      0                                             \
    }                                               \
  }

/* Runs as the engine's callback with a StoreList as context. The latch is raised after the copy is
   complete, so a waiter that wakes finds the whole list. */
static void store_on_list(void* context, int32_t code, const VlimMessageBox* messages,
                          int32_t count) {
  struct StoreList* list = context;
  pthread_mutex_lock(&list->latch.mutex);
  list->code = code;
  list->count = count;
  list->null_array = messages == NULL;
  /* A null list comes with count 0 and skips the loop. With a count of 40, the first 32 messages
     are copied and the rest dropped. */
  for (int32_t i = 0; i < count && i < STORE_MAX_LIST; ++i) {
    /* snprintf must not get a null pointer for %s, so a missing text becomes "". */
    snprintf(list->uids[i], sizeof list->uids[i], "%s",
             messages[i].message_uid == NULL ? "" : messages[i].message_uid);
    snprintf(list->targets[i], sizeof list->targets[i], "%s",
             messages[i].target_id == NULL ? "" : messages[i].target_id);
    list->sent_times[i] = messages[i].sent_time;
    list->ids[i] = messages[i].message_id;
  }
  pthread_mutex_unlock(&list->latch.mutex);
  host_latch_raise(&list->latch);
}

/* The position of `uid` in the list, -1 when it is not there. */
static int store_index_of(const struct StoreList* list, const char* uid) {
  /* Takes no lock: the caller holds the mutex or has already waited for the callback. The first
     match wins if a uid occurs twice. */
  for (int32_t i = 0; i < list->count && i < STORE_MAX_LIST; ++i) {
    if (strcmp(list->uids[i], uid) == 0) return i;
  }
  return -1;
}

/* Every message of the list is of the conversation with `target` and in
 * send-time order, ascending or not. */
static int store_in_order(const struct StoreList* list, const char* target, int ascending) {
  /* An empty list passes, so a caller that needs messages must check the count or look up a uid as
     well. */
  for (int32_t i = 0; i < list->count && i < STORE_MAX_LIST; ++i) {
    if (strcmp(list->targets[i], target) != 0) return 0;
    if (i == 0) continue;
    const int64_t before = list->sent_times[i - 1];
    const int64_t now = list->sent_times[i];
    /* Equal times pass in both directions. Times 1000 then 2000 pass as ascending and fail as
       descending, since 1000 < 2000. */
    if (ascending ? before > now : before < now) return 0;
  }
  return 1;
}

/* The peer servers keep two messages of the conversation with the peer
 * from before the session: a pull gives them in the asked order and stores
 * them; a second pull gives their stored copies when asked for. */
static void store_remote_history(VlimEngine* engine, const struct Peers* peers) {
  /* Asking for 0 messages is refused, yet the callback still comes, with the error code, a null
     list and count 0. */
  struct StoreList refused = STORE_LIST_INIT;
  vlim_engine_get_remote_history_messages(engine, 1, peers->peer, NULL, 0, 0, 1, 0, &refused,
                                          store_on_list);
  CHECK(host_latch_wait(&refused.latch, 1, 60));
  CHECK(refused.code == VlimEngineError_InvalidArgumentCount);
  CHECK(refused.null_array && refused.count == 0);

  /* The same pull with a count of 20 and the order flag at 1, which asks for the oldest first. */
  struct StoreList up = STORE_LIST_INIT;
  vlim_engine_get_remote_history_messages(engine, 1, peers->peer, NULL, 0, 20, 1, 0, &up,
                                          store_on_list);
  CHECK(host_latch_wait(&up.latch, 1, 60));
  pthread_mutex_lock(&up.latch.mutex);
  CHECK(up.code == 0);
  /* The upper bound makes sure that no message was dropped by the copy, so the order check below
     sees the whole list. */
  CHECK(up.count >= 2 && up.count <= STORE_MAX_LIST);
  CHECK(store_in_order(&up, peers->peer, 1));
  const int first = store_index_of(&up, "demo-history-1");
  const int second = store_index_of(&up, "demo-history-2");
  /* In ascending order the older message comes first. A missing one has index -1 and fails here
     too. */
  CHECK(first >= 0 && second > first);
  pthread_mutex_unlock(&up.latch.mutex);

  /* Now the order flag is 0, for the newest first, and the last flag is 1, for the stored copies.
     The conversation's NULL text argument is "" this time, and the same messages must come. */
  struct StoreList down = STORE_LIST_INIT;
  vlim_engine_get_remote_history_messages(engine, 1, peers->peer, "", 0, 20, 0, 1, &down,
                                          store_on_list);
  CHECK(host_latch_wait(&down.latch, 1, 60));
  pthread_mutex_lock(&down.latch.mutex);
  CHECK(down.code == 0);
  CHECK(store_in_order(&down, peers->peer, 0));
  const int newer = store_index_of(&down, "demo-history-2");
  const int older = store_index_of(&down, "demo-history-1");
  CHECK(newer >= 0 && older > newer);
  /* A stored copy carries a local id above 0. The index is tested again so that ids is not read at
     -1 when the check before it failed. */
  CHECK(newer >= 0 && down.ids[newer] > 0);
  pthread_mutex_unlock(&down.latch.mutex);
}

/* The outcome of a code callback. */
struct StoreCode {
  struct HostLatch latch;
  int32_t code;
};
/* As with the lists, -1 marks a callback that has not come. */
#define STORE_CODE_INIT \
  { HOST_LATCH_INIT, -1 }

static void store_on_code(void* context, int32_t code) {
  struct StoreCode* got = context;
  pthread_mutex_lock(&got->latch.mutex);
  got->code = code;
  pthread_mutex_unlock(&got->latch.mutex);
  host_latch_raise(&got->latch);
}
/* Lets single-message callbacks share StoreList: a message becomes a list of one, and a null
   message a null list with count 0. The context must therefore be a StoreList, not a StoreCode. */
static void store_on_message(void* context, int32_t code, const VlimMessageBox* message) {
  store_on_list(context, code, message, message == NULL ? 0 : 1);
}

/* The code a code callback got, once it came (-1 when it did not). */
static int32_t store_wait_code(struct StoreCode* got) {
  /* When the wait fails, the check reports it and the code returned below is still the initial -1. */
  CHECK(host_latch_wait(&got->latch, 1, 60));
  pthread_mutex_lock(&got->latch.mutex);
  const int32_t code = got->code;
  pthread_mutex_unlock(&got->latch.mutex);
  return code;
}
/* After this wait callers read the fields without the lock, since store_on_list writes them before
   it raises the latch. */
static void store_wait_list(struct StoreList* list) {
  CHECK(host_latch_wait(&list->latch, 1, 60));
}

/* The uids of a list joined by ",", for comparing. */
static const char* store_uids(struct StoreList* list, char* out, size_t size) {
  /* Gives strlen a terminated text to start from, and makes an empty list come out as "". */
  out[0] = '\0';
  pthread_mutex_lock(&list->latch.mutex);
  for (int32_t i = 0; i < list->count && i < STORE_MAX_LIST; ++i) {
    size_t used = strlen(out);
    /* Appends at the end of what is there: after "store-1" used is 7, and ",store-3" brings the
       length to 15. A join too long for the buffer is cut, and used stays below size, so the room
       left is at least 1. */
    snprintf(out + used, size - used, "%s%s", i == 0 ? "" : ",", list->uids[i]);
  }
  pthread_mutex_unlock(&list->latch.mutex);
  return out;
}
/* Waits for the list, then compares the whole joined text, so a missing, extra, repeated or
   misplaced message fails. It can directly follow the engine call that fills the list. */
#define STORE_UIDS_ARE(list, expected)                                     \
  do {                                                                     \
    char uids_[512];                                                       \
    store_wait_list(list);                                                 \
    CHECK((list)->code == 0);                                              \
    CHECK(strcmp(store_uids((list), uids_, sizeof uids_), expected) == 0); \
  } while (0)

/* The callback writes into the local got, so the wait has to come before the return. Callers use
   the copied fields of the result and do not wait on its latch again. */
static struct StoreList store_lookup_uid(VlimEngine* engine, const char* uid) {
  struct StoreList got = STORE_LIST_INIT;
  vlim_engine_get_local_message_by_uid(engine, uid, &got, store_on_message);
  store_wait_list(&got);
  return got;
}

/* A received message of the conversation with the local friend. */
static VlimMessageBox store_message(const char* object, const char* content, const char* uid,
                                    int64_t sent_time) {
  /* The box is allocated for its initial field values, copied by value and released at once.
     Fields not set below keep those values. The text pointers are borrowed, so the texts must
     outlive the use of the result. */
  VlimMessageBox* box = vlim_malloc_message_box();
  VlimMessageBox copy = *box;
  vlim_free_message_box(box);
  copy.conv_type = 1;
  copy.target_id = "store-friend";
  /* Direction 2 marks a received message, which is why the sender is the friend and not the local
     user. */
  copy.direction = 2;
  copy.sender_id = "store-friend";
  copy.object_name = (char*)object;
  copy.content = (char*)content;
  copy.message_uid = (char*)uid;
  copy.sent_time = sent_time;
  copy.received_time = sent_time;
  return copy;
}

/* Messages the host got elsewhere: inserted (one of a kind the engine does
 * not know), read by uid and id, paged three ways, searched five ways,
 * edited and deleted. */
static void store_local(VlimEngine* engine) {
  /* The sent times 1000, 2000 and 3000 and the odd kind in the middle decide the results expected
     from the queries below. */
  VlimMessageBox* three = vlim_malloc_message_box_vec(3);
  three[0] = store_message("VL:TxtMsg", "{\"content\":\"store apple\"}", "store-1", 1000);
  three[1] = store_message("X:HostKind", "{\"n\":1}", "store-2", 2000);
  three[2] = store_message("VL:TxtMsg", "{\"content\":\"store apple two\"}", "store-3", 3000);
  struct StoreCode inserted = STORE_CODE_INIT;
  vlim_engine_insert_local_messages(engine, three, 3, &inserted, store_on_code);
  CHECK(store_wait_code(&inserted) == 0);
  /* Released after the result callback has come, so the array stays valid for as long as the
     engine may read it. */
  vlim_free_message_box_vec(three, 3);

  struct StoreList unknown = store_lookup_uid(engine, "store-2");
  CHECK(unknown.code == 0 && unknown.count == 1 && unknown.ids[0] > 0);
  /* The engine gave this id on insertion; the paging by id and the edits below work on store-2
     through it. */
  const int64_t unknown_id = unknown.ids[0];
  struct StoreList by_id = STORE_LIST_INIT;
  vlim_engine_get_local_message_by_id(engine, unknown_id, &by_id, store_on_message);
  STORE_UIDS_ARE(&by_id, "store-2");
  /* A uid that is not stored is no error: the code is 0 and the message null. */
  struct StoreList missing = store_lookup_uid(engine, "store-none");
  CHECK(missing.code == 0 && missing.null_array);

  const char* text_kind[] = {"VL:TxtMsg"};
  const char* friend[] = {"store-friend"};
  /* Up to 5 messages on either side of time 2000, of the text kind alone. store-2 lies exactly at
     2000 but is of another kind, so store-1 and store-3 remain. */
  struct StoreList around_time = STORE_LIST_INIT;
  vlim_engine_get_local_history_messages_by_time(engine, 1, "store-friend", NULL, text_kind, 1,
                                                 2000, 5, 5, &around_time, store_on_list);
  STORE_UIDS_ARE(&around_time, "store-1,store-3");
  /* Filters by sender without a kind filter, so store-2 is included; the final 1 gives the oldest
     first. */
  struct StoreList senders = STORE_LIST_INIT;
  vlim_engine_get_local_history_messages_by_senders(engine, 1, "store-friend", NULL, friend, 1,
                                                    NULL, 0, 0, 0, 1, &senders, store_on_list);
  STORE_UIDS_ARE(&senders, "store-1,store-2,store-3");
  /* One message before the anchor and none after it. The anchor store-2 itself is part of the
     result, so two messages come. */
  struct StoreList around_id = STORE_LIST_INIT;
  vlim_engine_get_local_history_messages_by_id(engine, 1, "store-friend", NULL, NULL, 0, unknown_id,
                                               1, 0, &around_id, store_on_list);
  STORE_UIDS_ARE(&around_id, "store-1,store-2");

  /* The keyword searches give the newest first, unlike the paging above: store-3 at 3000 comes
     before store-1 at 1000. */
  struct StoreList keyword = STORE_LIST_INIT;
  vlim_engine_search_local_messages(engine, 1, "store-friend", NULL, "apple", 0, 0, &keyword,
                                    store_on_list);
  STORE_UIDS_ARE(&keyword, "store-3,store-1");
  /* Both texts contain "apple", but "two" is in store-3 alone. */
  struct StoreList kinds = STORE_LIST_INIT;
  vlim_engine_search_local_messages_by_object_name(engine, 1, "store-friend", NULL, "two",
                                                   text_kind, 1, 0, 0, &kinds, store_on_list);
  STORE_UIDS_ARE(&kinds, "store-3");
  /* The window from 500 to 1500 takes in store-1 at 1000 and leaves out store-3 at 3000, though
     both match the keyword. */
  struct StoreList window = STORE_LIST_INIT;
  vlim_engine_search_local_messages_by_time(engine, 1, "store-friend", NULL, "apple", 0, 500, 1500,
                                            0, &window, store_on_list);
  STORE_UIDS_ARE(&window, "store-1");
  /* A search by sender needs no keyword, so it also finds store-2, whose kind the engine does not
     know. */
  struct StoreList sender = STORE_LIST_INIT;
  vlim_engine_search_local_messages_by_user_id(engine, 1, "store-friend", NULL, "store-friend", 0,
                                               0, &sender, store_on_list);
  STORE_UIDS_ARE(&sender, "store-3,store-2,store-1");
  /* The conversation is given here as lists of types and targets, with one entry each. The 1
     before the context turns the order to oldest first. */
  const int32_t types[] = {1};
  struct StoreList across = STORE_LIST_INIT;
  vlim_engine_search_local_messages_by_multiple_conversations(
      engine, types, 1, friend, 1, NULL, 0, NULL, 0, NULL, 0, 0, 1, &across, store_on_list);
  STORE_UIDS_ARE(&across, "store-1,store-2,store-3");

  /* One message: its stored copy, with its local id, on the process-wide
   * pool. */
  VlimMessageBox one = store_message("VL:TxtMsg", "{\"content\":\"one\"}", "store-4", 4000);
  /* The callback hands back the stored message instead of a bare code. Its id is kept in single
     for the delete by id further down. */
  struct StoreList single = STORE_LIST_INIT;
  vlim_engine_insert_local_message(engine, &one, &single, store_on_message);
  store_wait_list(&single);
  CHECK(single.code == 0 && single.count == 1 && single.ids[0] > 0);

  /* Edits. */
  struct StoreCode refused = STORE_CODE_INIT;
  /* 15 is not accepted as a sent status, while the named Canceled value after it is, even though
     store-2 is a received message. */
  vlim_engine_set_message_sent_status(engine, unknown_id, 15, &refused, store_on_code);
  CHECK(store_wait_code(&refused) == VlimEngineError_InvalidArgumentSentStatus);
  struct StoreCode canceled = STORE_CODE_INIT;
  vlim_engine_set_message_sent_status(engine, unknown_id, VlimSentStatus_Canceled, &canceled,
                                      store_on_code);
  CHECK(store_wait_code(&canceled) == 0);
  VlimReceivedStatus* flags = vlim_malloc_receive_status();
  flags->is_read = 1;
  flags->is_download = 1;
  struct StoreCode received = STORE_CODE_INIT;
  vlim_engine_set_message_received_status(engine, unknown_id, flags, &received, store_on_code);
  CHECK(store_wait_code(&received) == 0);
  /* The flags are released after the callback has come, not right after the call. */
  vlim_free_receive_status(flags);
  struct StoreCode content = STORE_CODE_INIT;
  /* Replaces the content and the kind together and hands over "pear" as text. The search below
     must then find store-2 by that word, which it did not contain before. */
  vlim_engine_set_message_content(engine, unknown_id, "{\"content\":\"pear\"}", "VL:TxtMsg", "pear",
                                  &content, store_on_code);
  CHECK(store_wait_code(&content) == 0);
  struct StoreCode extra = STORE_CODE_INIT;
  vlim_engine_set_message_extra(engine, unknown_id, "host note", &extra, store_on_code);
  CHECK(store_wait_code(&extra) == 0);
  struct StoreList pear = STORE_LIST_INIT;
  vlim_engine_search_local_messages(engine, 1, "store-friend", NULL, "pear", 0, 0, &pear,
                                    store_on_list);
  STORE_UIDS_ARE(&pear, "store-2");
  /* The inserted messages do not take expansions: the engine says so
   * before anything is sent. */
  VlimMessageExpansionKvInfo entry = {"key", "value"};
  struct StoreCode expand = STORE_CODE_INIT;
  vlim_engine_update_message_expansion(engine, &entry, 1, "store-1", &expand, store_on_code);
  CHECK(store_wait_code(&expand) == VlimEngineError_MessageCantExpand);
  const char* keys[] = {"key"};
  struct StoreCode unexpand = STORE_CODE_INIT;
  vlim_engine_remove_message_expansion(engine, keys, 1, "store-1", &unexpand, store_on_code);
  CHECK(store_wait_code(&unexpand) == VlimEngineError_MessageCantExpand);

  /* Deletes. */
  struct StoreCode no_ids = STORE_CODE_INIT;
  /* An empty id list is refused as an invalid argument rather than taken as nothing to do. */
  vlim_engine_delete_local_messages_by_ids(engine, NULL, 0, &no_ids, store_on_code);
  CHECK(store_wait_code(&no_ids) == VlimEngineError_InvalidArgumentMessageIdVec);
  const int64_t ids[] = {single.ids[0]};
  struct StoreCode by_ids = STORE_CODE_INIT;
  vlim_engine_delete_local_messages_by_ids(engine, ids, 1, &by_ids, store_on_code);
  CHECK(store_wait_code(&by_ids) == 0);
  CHECK(store_lookup_uid(engine, "store-4").null_array);
  struct StoreCode clean = STORE_CODE_INIT;
  /* Cleans up to time 1500: store-1 at 1000 goes and store-3 at 3000 stays. The two lookups check
     both sides of that limit. */
  vlim_engine_clean_local_history_messages(engine, 1, "store-friend", NULL, 1500, &clean,
                                           store_on_code);
  CHECK(store_wait_code(&clean) == 0);
  CHECK(store_lookup_uid(engine, "store-1").null_array);
  CHECK(store_lookup_uid(engine, "store-3").count == 1);
  /* Empties the friend's conversation, which also removes the edited store-2, so no message of
     this function is left in it. */
  struct StoreCode all = STORE_CODE_INIT;
  vlim_engine_delete_local_messages(engine, 1, "store-friend", NULL, &all, store_on_code);
  CHECK(store_wait_code(&all) == 0);
  CHECK(store_lookup_uid(engine, "store-3").null_array);
}

/* The server's kept history: the older kept message is deleted there and
 * here, the rest up to the newer one's time cleaned there; a pull then
 * finds neither. */
static void store_remote_changes(VlimEngine* engine, const struct Peers* peers) {
  /* This pull supplies the two sent times that the delete and the clean below depend on. */
  struct StoreList kept = STORE_LIST_INIT;
  vlim_engine_get_remote_history_messages(engine, 1, peers->peer, NULL, 0, 20, 1, 1, &kept,
                                          store_on_list);
  store_wait_list(&kept);
  const int older = store_index_of(&kept, "demo-history-1");
  const int newer = store_index_of(&kept, "demo-history-2");
  CHECK(older >= 0 && newer >= 0);
  /* The indexes are used on sent_times below, where -1 would read outside the array. */
  if (older < 0 || newer < 0) return;

  VlimMessageBox* doomed = vlim_malloc_message_box();
  doomed->conv_type = 1;
  doomed->target_id = (char*)peers->peer;
  doomed->object_name = "VL:TxtMsg";
  doomed->content = "{\"content\":\"kept demo-history-1\"}";
  doomed->message_uid = "demo-history-1";
  doomed->direction = 2;
  /* The server's own time for the message, taken from the pull, goes with the uid to name the
     message to delete. */
  doomed->sent_time = kept.sent_times[older];
  struct StoreCode deleted = STORE_CODE_INIT;
  /* The single box serves as an array of one. The lookup by uid afterwards shows that the stored
     copy went as well. */
  vlim_engine_delete_remote_messages(engine, 1, peers->peer, NULL, doomed, 1, 1, &deleted,
                                     store_on_code);
  CHECK(store_wait_code(&deleted) == 0);
  vlim_free_message_box(doomed);
  CHECK(store_lookup_uid(engine, "demo-history-1").null_array);

  struct StoreCode cleaned = STORE_CODE_INIT;
  /* The limit is the newer message's own sent time and includes it, as the pull below no longer
     finds that message. */
  vlim_engine_clean_remote_history_messages(engine, 1, peers->peer, NULL, kept.sent_times[newer],
                                            &cleaned, store_on_code);
  CHECK(store_wait_code(&cleaned) == 0);
  struct StoreList after = STORE_LIST_INIT;
  vlim_engine_get_remote_history_messages(engine, 1, peers->peer, NULL, 0, 20, 1, 1, &after,
                                          store_on_list);
  store_wait_list(&after);
  /* Without this check a failed pull would pass the two lookups below, since an empty list
     contains neither uid. */
  CHECK(after.code == 0);
  CHECK(store_index_of(&after, "demo-history-1") < 0);
  CHECK(store_index_of(&after, "demo-history-2") < 0);
}

/* The order matters: store_remote_history needs both kept messages on the server, and
   store_remote_changes removes them. store_local works in a conversation of its own and does not
   touch them. */
void host_store(VlimEngine* engine, const struct Peers* peers) {
  store_remote_history(engine, peers);
  store_local(engine);
  store_remote_changes(engine, peers);
}
