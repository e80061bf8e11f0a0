/* A C11 host whose `saved` callback does not return, with its store
 * encrypted as a real host has it:
 *
 *   EXIT_HOST_MODE=<mode> held_saved_host navi=<URL> ca=<file> token=<token>
 *     peer=<user id>
 *
 * The user sends three files as media messages, the first `saved` holds
 * its callback thread until the end of the run, and the user logs out
 * (NoPush) while the second and third wait for their turn; by the mode the
 * sends have the host's own upload handler (host-handler) or none, the
 * engine's upload (engine-upload). The logout ends the two waiting sends
 * with `result` alone, 30001, while the first `saved` is still held: no
 * `saved` for a message that never goes out, so each takes no callback
 * thread. The user then
 * connects again and sends a text: the connect's callback comes within a
 * second of the status listener's Connected, and the text's `saved` and
 * `result` (0) within a second of its send. Then the held `saved` returns
 * and the first send's `result` follows, 30001; no handler was called.
 * What the user was told goes to $TMPDIR: told-failed (each media row id),
 * told-sent (the text's row id and uid), for the store check that follows
 * the run. Prints the times measured to stderr, which a failed run shows.
 * Exits 0 when every step went so. */
#define _XOPEN_SOURCE 700

#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "peer_args.h"
#include "vlim.h"

#define kMedia 3
#define kWaitSeconds 60
/* How long the host waits for what a held saved must not hold. */
#define kHeldSeconds 15
/* What a callback that comes at once may take on a loaded machine. */
#define kPromptMs 1000.0

static atomic_int failures;
static atomic_int connect_code = -1;
static atomic_int disconnects;
static atomic_int handler_calls;
static atomic_int release_saved;
static atomic_llong connected_at_us;
static atomic_llong connect_back_us;

/* One send: what it was told and when. */
typedef struct Sent {
  atomic_int saved;
  atomic_int results;
  atomic_int code;
  atomic_llong saved_us;
  atomic_llong result_us;
  long long row;
  char uid[128];
} Sent;

static Sent media[kMedia];
static Sent text;

static void fail(const char* why) {
  fprintf(stderr, "held_saved_host: %s\n", why);
  atomic_fetch_add(&failures, 1);
}

static long long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000LL + (long long)t.tv_nsec / 1000LL;
}

static void on_status(void* context, int32_t status) {
  (void)context;
  if (status == VlimConnectionStatus_Connected) atomic_store(&connected_at_us, now_us());
}

static void on_connect(void* context, int32_t code, const char* user_id) {
  (void)context, (void)user_id;
  atomic_store(&connect_back_us, now_us());
  atomic_store(&connect_code, code);
}

static void on_disconnected(void* context, int32_t code) {
  (void)context;
  if (code != 0) fail("a disconnect failed");
  atomic_fetch_add(&disconnects, 1);
}

/* The media sends' `saved`: the first one holds its thread until the host
 * lets it go. */
static void on_media_saved(void* context, const VlimMessageBox* message) {
  (void)message;
  Sent* s = context;
  atomic_store(&s->saved_us, now_us());
  atomic_fetch_add(&s->saved, 1);
  while (!atomic_load(&release_saved)) peer_pause_ms(1);
}

static void on_text_saved(void* context, const VlimMessageBox* message) {
  (void)message;
  Sent* s = context;
  atomic_store(&s->saved_us, now_us());
  atomic_fetch_add(&s->saved, 1);
}

static void on_result(void* context, int32_t code, const VlimMessageBox* message) {
  Sent* s = context;
  if (message != NULL) {
    s->row = (long long)message->message_id;
    snprintf(s->uid, sizeof s->uid, "%s", message->message_uid != NULL ? message->message_uid : "");
  }
  atomic_store(&s->code, code);
  atomic_store(&s->result_us, now_us());
  atomic_fetch_add(&s->results, 1);
}

static void on_progress(void* context, const VlimMessageBox* message, int32_t percent) {
  (void)context, (void)message, (void)percent;
}

/* Never called: every upload here is held or ended before it starts. */
static void on_upload(void* context, const VlimMessageBox* message, VlimMediaHandlerContext* handle,
                      VlimMediaProgressFunction progress, VlimMediaResultFunction result) {
  (void)context, (void)message, (void)progress;
  atomic_fetch_add(&handler_calls, 1);
  result(handle, 2, NULL);
}

static void start_connect(VlimEngine* engine, const char* token) {
  atomic_store(&connect_code, -1);
  atomic_store(&connected_at_us, 0);
  vlim_engine_connect(engine, token, kWaitSeconds, NULL, on_connect);
}

/* Waits up to `seconds` for the connect started last: 1 when it connected,
 * 0 when it failed, -1 when it has not ended yet. */
static int connect_ended(int seconds) {
  for (long i = 0; atomic_load(&connect_code) < 0 && i < seconds * 1000L; ++i) {
    peer_pause_ms(1);
  }
  const int code = atomic_load(&connect_code);
  if (code == 0) return 1;
  if (code < 0) return -1;
  fprintf(stderr, "held_saved_host: connect ended with %d\n", code);
  return 0;
}

static int log_out(VlimEngine* engine) {
  const int before = atomic_load(&disconnects);
  vlim_engine_disconnect(engine, VlimDisconnectMode_NoPush, NULL, on_disconnected);
  return peer_wait_for(&disconnects, before + 1, kWaitSeconds);
}

/* Appends `line` to $TMPDIR/<name>. */
static void tell(const char* tmp, const char* name, const char* line) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", tmp, name);
  FILE* file = fopen(path, "a");
  if (file == NULL || fputs(line, file) < 0) fail("cannot write what the user was told");
  if (file != NULL) fclose(file);
}

static double ms_between(long long from_us, long long to_us) {
  return (double)(to_us - from_us) / 1000.0;
}

int main(int argc, char** argv) {
  const char* mode = getenv("EXIT_HOST_MODE");
  if (mode == NULL || (strcmp(mode, "host-handler") != 0 && strcmp(mode, "engine-upload") != 0)) {
    fprintf(stderr, "held_saved_host: unknown mode '%s'\n", mode != NULL ? mode : "");
    return 2;
  }
  const int with_handler = strcmp(mode, "host-handler") == 0;
  PeerArgs args;
  if (!peer_read_args(argc, argv, "held_saved_host", &args)) return 2;

  VlimEngine* engine = peer_build_engine("held-saved-host", args.navi, args.ca, args.tmp, true);
  if (engine == NULL) {
    fprintf(stderr, "held_saved_host: no engine\n");
    return 1;
  }
  if (vlim_engine_set_connection_status_listener(engine, NULL, on_status) != 0) {
    fprintf(stderr, "held_saved_host: no status listener\n");
    return 1;
  }
  start_connect(engine, args.token);
  if (connect_ended(kWaitSeconds) != 1) return 1;

  char file_path[4096];
  snprintf(file_path, sizeof file_path, "%s/report.pdf", args.tmp);
  FILE* file = fopen(file_path, "w");
  if (file == NULL || fputs("%PDF-1.4 a report", file) < 0) {
    fprintf(stderr, "held_saved_host: cannot write %s\n", file_path);
    return 1;
  }
  fclose(file);
  char content[4200];
  snprintf(content, sizeof content, "{\"name\":\"report.pdf\",\"localPath\":\"%s\"}", file_path);
  for (int i = 0; i < kMedia; ++i) {
    VlimMessageBox* box = vlim_malloc_message_box();
    box->conv_type = 1;
    box->target_id = (char*)args.peer;
    box->object_name = "VL:FileMsg";
    box->content = content;
    vlim_engine_send_media_message(engine, box, NULL, &media[i], on_result, on_media_saved,
                                   on_progress, with_handler ? on_upload : NULL);
    vlim_free_message_box(box);
  }
  if (!peer_wait_for(&media[0].saved, 1, kWaitSeconds)) {
    fail("the first send's saved was not called");
    return 1;
  }

  const long long logout_us = now_us();
  if (!log_out(engine)) fail("the disconnect did not end");
  for (int i = 1; i < kMedia; ++i) {
    if (!peer_wait_for(&media[i].results, 1, kHeldSeconds)) {
      fail("a send waiting for its turn was not told at the logout");
      continue;
    }
    const double after = ms_between(logout_us, atomic_load(&media[i].result_us));
    fprintf(stderr, "held_saved_host: send %d told %d, %.1f ms after the logout\n", i,
            atomic_load(&media[i].code), after);
  }

  /* Waited for a while only: a connect held behind the callback threads
   * ends once the held saved returns. */
  const long long connect_us = now_us();
  start_connect(engine, args.token);
  const int reconnected = connect_ended(kHeldSeconds);
  if (reconnected != 1) {
    fail("the connect after the logout did not end while a saved was held");
  } else {
    const long long connected = atomic_load(&connected_at_us);
    const double after_status =
        connected == 0 ? -1.0 : ms_between(connected, atomic_load(&connect_back_us));
    fprintf(stderr,
            "held_saved_host: connect told %.1f ms after its call, %.1f ms after Connected\n",
            ms_between(connect_us, atomic_load(&connect_back_us)), after_status);
    if (connected == 0) fail("the status listener did not hear Connected");
    if (after_status > kPromptMs) fail("the connect's callback came late");
  }

  VlimMessageBox* box = vlim_malloc_message_box();
  box->conv_type = 1;
  box->target_id = (char*)args.peer;
  box->object_name = "VL:TxtMsg";
  box->content = "{\"content\":\"beside a held saved\"}";
  const long long text_us = now_us();
  vlim_engine_send_message(engine, box, NULL, &text, on_result, on_text_saved);
  vlim_free_message_box(box);
  if (!peer_wait_for(&text.results, 1, kHeldSeconds)) {
    fail("the text was not told while a saved was held");
  } else {
    const double saved_ms = ms_between(text_us, atomic_load(&text.saved_us));
    const double result_ms = ms_between(text_us, atomic_load(&text.result_us));
    fprintf(stderr, "held_saved_host: text saved %.1f ms, told %d %.1f ms after its send\n",
            saved_ms, atomic_load(&text.code), result_ms);
    if (atomic_load(&text.saved) != 1) fail("the text's saved did not come once");
    if (atomic_load(&text.code) != 0) fail("the text was not sent");
    if (saved_ms > kPromptMs || result_ms > kPromptMs) fail("the text's callbacks came late");
  }

  /* The held saved returns; its send's result follows. */
  atomic_store(&release_saved, 1);
  if (reconnected < 0 && connect_ended(kWaitSeconds) != 1) fail("the connect did not end");
  if (!peer_wait_for(&text.results, 1, kWaitSeconds)) fail("the text was not told");
  for (int i = 0; i < kMedia; ++i) {
    if (!peer_wait_for(&media[i].results, 1, kWaitSeconds)) fail("a media send was not told");
  }
  const struct timespec settle = {0, 200 * 1000 * 1000};
  nanosleep(&settle, NULL);
  for (int i = 0; i < kMedia; ++i) {
    const int saved = atomic_load(&media[i].saved);
    if (saved != (i == 0 ? 1 : 0)) {
      fprintf(stderr, "held_saved_host: send %d: saved called %d times\n", i, saved);
      fail("a send the logout ended had its saved called");
    }
    if (atomic_load(&media[i].results) != 1) fail("a media send was not told once");
    if (atomic_load(&media[i].code) != 30001) {
      fprintf(stderr, "held_saved_host: send %d told %d\n", i, atomic_load(&media[i].code));
      fail("a media send the logout ended was not told 30001");
      continue;
    }
    char line[64];
    snprintf(line, sizeof line, "%lld\n", media[i].row);
    tell(args.tmp, "told-failed", line);
  }
  if (atomic_load(&handler_calls) != 0) fail("the upload handler was called");
  if (atomic_load(&text.code) == 0 && atomic_load(&text.results) == 1) {
    char line[256];
    snprintf(line, sizeof line, "%lld %s\n", text.row, text.uid);
    tell(args.tmp, "told-sent", line);
  }

  if (!log_out(engine)) fail("the last disconnect did not end");
  if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
  return atomic_load(&failures) == 0 ? 0 : 1;
}
