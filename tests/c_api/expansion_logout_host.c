/* A C11 host whose user changes a sent message's expansion and logs out at
 * once, with its store encrypted as a real host has it:
 *
 *   EXPANSION_HOST_MODE=nopush|keeppush expansion_logout_host navi=<URL>
 *     ca=<file> token=<token> peer=<user id>
 *
 * The user sends a text that takes expansions, told 0. Each of kRounds
 * rounds: 20 expansion updates of it (one key each, "r<round>-k<i>"), then
 * a disconnect at once (NoPush or KeepPush by the mode); every update is
 * told exactly once, 0 or 30001 (its user logged out before its change was
 * written); the user connects again and reads the message back: its
 * stored expansion holds exactly the keys told 0, of this round and every
 * round before. Prints how many were told 0 and 30001. Exits 0 when every
 * step went so. */
#define _XOPEN_SOURCE 700

#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "peer_args.h"
#include "vlim.h"

#define kRounds 6
#define kUpdates 20
#define kWaitSeconds 60

/* One update: what it was told. */
typedef struct Told {
  atomic_int results;
  atomic_int code;
} Told;

static Told told[kRounds][kUpdates];
static atomic_int failures;
static atomic_int disconnects;

static void fail(const char* why) {
  fprintf(stderr, "expansion_logout_host: %s\n", why);
  atomic_fetch_add(&failures, 1);
}

static void on_told(void* context, int32_t code) {
  Told* t = context;
  atomic_store(&t->code, code);
  atomic_fetch_add(&t->results, 1);
}

static void on_disconnected(void* context, int32_t code) {
  (void)context;
  if (code != 0) fail("a disconnect failed");
  atomic_fetch_add(&disconnects, 1);
}

/* What a send or a read-back gave: its code, the message's uid and its
 * expansion. */
typedef struct Got {
  atomic_int calls;
  atomic_int code;
  int found;
  char uid[128];
  char ext[16384];
} Got;

static void on_message(void* context, int32_t code, const VlimMessageBox* message) {
  Got* g = context;
  g->found = message != NULL;
  if (message != NULL) {
    snprintf(g->uid, sizeof g->uid, "%s", message->message_uid != NULL ? message->message_uid : "");
    snprintf(g->ext, sizeof g->ext, "%s", message->ext_content != NULL ? message->ext_content : "");
  }
  atomic_store(&g->code, code);
  atomic_fetch_add(&g->calls, 1);
}

static void key_of(int round, int i, char* out, size_t size) {
  snprintf(out, size, "r%d-k%d", round, i);
}

/* Whether the expansion's JSON text holds the key `key`. */
static int holds_key(const char* ext, const char* key) {
  char quoted[64];
  snprintf(quoted, sizeof quoted, "\"%s\":", key);
  return strstr(ext, quoted) != NULL;
}

int main(int argc, char** argv) {
  PeerArgs args;
  if (!peer_read_args(argc, argv, "expansion_logout_host", &args)) return 2;
  const char* mode_text = getenv("EXPANSION_HOST_MODE");
  if (mode_text == NULL ||
      (strcmp(mode_text, "nopush") != 0 && strcmp(mode_text, "keeppush") != 0)) {
    fprintf(stderr, "expansion_logout_host: EXPANSION_HOST_MODE=nopush|keeppush is needed\n");
    return 2;
  }
  const VlimDisconnectMode mode =
      strcmp(mode_text, "nopush") == 0 ? VlimDisconnectMode_NoPush : VlimDisconnectMode_KeepPush;
  VlimEngine* engine =
      peer_build_engine("expansion_logout_host", args.navi, args.ca, args.tmp, true);
  if (engine == NULL) {
    fail("cannot build the engine");
    return 1;
  }
  if (peer_connect(engine, args.token, kWaitSeconds) != 0) fail("the first connect failed");

  static Got sent;
  VlimMessageBox* text = vlim_malloc_message_box();
  text->conv_type = 1;
  text->target_id = (char*)args.peer;
  text->object_name = "VL:TxtMsg";
  text->content = "{\"content\":\"expand me\"}";
  text->expansion_supported = 1;
  vlim_engine_send_message(engine, text, NULL, &sent, on_message, NULL);
  vlim_free_message_box(text);
  if (!peer_wait_for(&sent.calls, 1, kWaitSeconds) || atomic_load(&sent.code) != 0 ||
      sent.uid[0] == '\0') {
    fail("the text to expand was not sent");
  }

  int told_sent = 0;
  int told_ended = 0;
  for (int round = 0; round < kRounds && atomic_load(&failures) == 0; ++round) {
    for (int i = 0; i < kUpdates; ++i) {
      char key[32];
      key_of(round, i, key, sizeof key);
      VlimMessageExpansionKvInfo entry = {key, "v"};
      vlim_engine_update_message_expansion(engine, &entry, 1, sent.uid, &told[round][i], on_told);
    }
    const int before = atomic_load(&disconnects);
    vlim_engine_disconnect(engine, mode, NULL, on_disconnected);
    for (int i = 0; i < kUpdates; ++i) {
      if (!peer_wait_for(&told[round][i].results, 1, kWaitSeconds)) fail("an update was not told");
    }
    if (!peer_wait_for(&disconnects, before + 1, kWaitSeconds)) fail("a disconnect was not told");
    if (peer_connect(engine, args.token, kWaitSeconds) != 0) fail("a connect failed");

    static Got back;
    atomic_store(&back.calls, 0);
    vlim_engine_get_local_message_by_uid(engine, sent.uid, &back, on_message);
    if (!peer_wait_for(&back.calls, 1, kWaitSeconds) || atomic_load(&back.code) != 0 ||
        !back.found) {
      fail("the expanded text cannot be read back");
      break;
    }
    for (int r = 0; r <= round; ++r) {
      for (int i = 0; i < kUpdates; ++i) {
        char key[32];
        key_of(r, i, key, sizeof key);
        const int code = atomic_load(&told[r][i].code);
        const int results = atomic_load(&told[r][i].results);
        const int stored = holds_key(back.ext, key);
        if (results != 1) {
          fprintf(stderr, "expansion_logout_host: %s told %d times\n", key, results);
          fail("an update was not told exactly once");
        } else if ((code == 0) != stored || (code != 0 && code != 30001)) {
          fprintf(stderr, "expansion_logout_host: %s told %d, %s\n", key, code,
                  stored ? "stored" : "not stored");
          fail("an update was told other than what the store holds");
        }
        if (r == round) {
          if (code == 0) ++told_sent;
          if (code == 30001) ++told_ended;
        }
      }
    }
  }
  printf("told 0: %d, told 30001: %d, of %d updates (%s)\n", told_sent, told_ended,
         kRounds * kUpdates, mode_text);
  if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
  return atomic_load(&failures) == 0 ? 0 : 1;
}
