/* The message functions as a host drives them beside the peer servers: a
 * text sent to the peer user, acknowledged by the link server, and the
 * peer's answer heard by the message-received listener. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "c_host.h"
#include "vlim.h"

/* A callback's outcome the host waits for. */
struct Outcome {
  struct HostLatch latch;
  int32_t code;
  int64_t message_id;
  char uid[64];
};
#define OUTCOME_INIT          \
  {                           \
    HOST_LATCH_INIT, -1, 0, { \
      0                       \
    }                         \
  }

static void copy_text(char* out, size_t size, const char* text) {
  if (text == NULL) text = "";
  snprintf(out, size, "%s", text);
}

/* The peer's answer, as the message-received listener heard it. */
static struct HostLatch peer_heard = HOST_LATCH_INIT;
static char peer_sender[64];

void host_message_received(const VlimMessageBox* message) {
  if (message == NULL || message->content == NULL) return;
  if (strstr(message->content, "hello from the peer") == NULL) return;
  pthread_mutex_lock(&peer_heard.mutex);
  copy_text(peer_sender, sizeof peer_sender, message->sender_id);
  pthread_mutex_unlock(&peer_heard.mutex);
  host_latch_raise(&peer_heard);
}

static atomic_int saved_calls;
static void on_saved(void* context, const VlimMessageBox* message) {
  (void)context;
  CHECK(message != NULL && message->message_id > 0);
  atomic_fetch_add(&saved_calls, 1);
}

static void on_sent(void* context, int32_t code, const VlimMessageBox* message) {
  struct Outcome* outcome = context;
  pthread_mutex_lock(&outcome->latch.mutex);
  outcome->code = code;
  if (message != NULL) {
    outcome->message_id = message->message_id;
    copy_text(outcome->uid, sizeof outcome->uid, message->message_uid);
  }
  pthread_mutex_unlock(&outcome->latch.mutex);
  host_latch_raise(&outcome->latch);
}

/* A text to the peer user; the link server acknowledges it and the peer
 * answers with a text of its own. */
static void send_text(VlimEngine* engine, const struct Peers* peers) {
  VlimMessageBox* box = vlim_malloc_message_box();
  box->conv_type = 1;
  box->target_id = (char*)peers->peer;
  box->object_name = "VL:TxtMsg";
  box->content = "{\"content\":\"hello from the C host\"}";
  struct Outcome sent = OUTCOME_INIT;
  vlim_engine_send_message(engine, box, NULL, &sent, on_sent, on_saved);
  CHECK(host_latch_wait(&sent.latch, 1, 60));
  pthread_mutex_lock(&sent.latch.mutex);
  CHECK(sent.code == 0);
  CHECK(sent.message_id > 0);
  CHECK(strncmp(sent.uid, "demo-uid-", 9) == 0);
  pthread_mutex_unlock(&sent.latch.mutex);
  CHECK(atomic_load(&saved_calls) == 1);

  /* A refusal comes through the result callback alone. */
  struct Outcome refused = OUTCOME_INIT;
  vlim_engine_send_message(NULL, NULL, NULL, &refused, on_sent, on_saved);
  CHECK(host_latch_wait(&refused.latch, 1, 60));
  CHECK(refused.code == VlimEngineError_InvalidArgumentEngineSync);
  CHECK(atomic_load(&saved_calls) == 1);
  box->target_id = NULL;
  box->object_name = NULL;
  box->content = NULL;
  vlim_free_message_box(box);

  CHECK(host_latch_wait(&peer_heard, 1, 60));
  pthread_mutex_lock(&peer_heard.mutex);
  CHECK(strcmp(peer_sender, peers->peer) == 0);
  pthread_mutex_unlock(&peer_heard.mutex);
}

void host_messages(VlimEngine* engine, const struct Peers* peers) {
  send_text(engine, peers);
}
