/* The stored messages as a C host drives them on the connected engine: the
 * history the peer servers keep of the conversation with the peer. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "c_host.h"
#include "vlim.h"

/* What one message-list callback handed over, copied before it returned. */
#define STORE_MAX_LIST 32
struct StoreList {
  struct HostLatch latch;
  int32_t code;
  int32_t count;
  int null_array;
  char uids[STORE_MAX_LIST][64];
  char targets[STORE_MAX_LIST][64];
  int64_t sent_times[STORE_MAX_LIST];
  int64_t ids[STORE_MAX_LIST];
};
#define STORE_LIST_INIT                             \
  {                                                 \
    HOST_LATCH_INIT, -1, 0, 0, {{0}}, {{0}}, {0}, { \
      0                                             \
    }                                               \
  }

static void store_on_list(void* context, int32_t code, const VlimMessageBox* messages,
                          int32_t count) {
  struct StoreList* list = context;
  pthread_mutex_lock(&list->latch.mutex);
  list->code = code;
  list->count = count;
  list->null_array = messages == NULL;
  for (int32_t i = 0; i < count && i < STORE_MAX_LIST; ++i) {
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
  for (int32_t i = 0; i < list->count && i < STORE_MAX_LIST; ++i) {
    if (strcmp(list->uids[i], uid) == 0) return i;
  }
  return -1;
}

/* Every message of the list is of the conversation with `target` and in
 * send-time order, ascending or not. */
static int store_in_order(const struct StoreList* list, const char* target, int ascending) {
  for (int32_t i = 0; i < list->count && i < STORE_MAX_LIST; ++i) {
    if (strcmp(list->targets[i], target) != 0) return 0;
    if (i == 0) continue;
    const int64_t before = list->sent_times[i - 1];
    const int64_t now = list->sent_times[i];
    if (ascending ? before > now : before < now) return 0;
  }
  return 1;
}

/* The peer servers keep two messages of the conversation with the peer
 * from before the session: a pull gives them in the asked order and stores
 * them; a second pull gives their stored copies when asked for. */
static void store_remote_history(VlimEngine* engine, const struct Peers* peers) {
  struct StoreList refused = STORE_LIST_INIT;
  vlim_engine_get_remote_history_messages(engine, 1, peers->peer, NULL, 0, 0, 1, 0, &refused,
                                          store_on_list);
  CHECK(host_latch_wait(&refused.latch, 1, 60));
  CHECK(refused.code == VlimEngineError_InvalidArgumentCount);
  CHECK(refused.null_array && refused.count == 0);

  struct StoreList up = STORE_LIST_INIT;
  vlim_engine_get_remote_history_messages(engine, 1, peers->peer, NULL, 0, 20, 1, 0, &up,
                                          store_on_list);
  CHECK(host_latch_wait(&up.latch, 1, 60));
  pthread_mutex_lock(&up.latch.mutex);
  CHECK(up.code == 0);
  CHECK(up.count >= 2 && up.count <= STORE_MAX_LIST);
  CHECK(store_in_order(&up, peers->peer, 1));
  const int first = store_index_of(&up, "demo-history-1");
  const int second = store_index_of(&up, "demo-history-2");
  CHECK(first >= 0 && second > first);
  pthread_mutex_unlock(&up.latch.mutex);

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
  CHECK(newer >= 0 && down.ids[newer] > 0);
  pthread_mutex_unlock(&down.latch.mutex);
}

void host_store(VlimEngine* engine, const struct Peers* peers) {
  store_remote_history(engine, peers);
}
