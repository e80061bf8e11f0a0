/* A C11 host whose `saved` callback does not return, with its store
 * encrypted as a real host has it:
 *
 *   EXIT_HOST_MODE=<mode> held_saved_host navi=<URL> ca=<file> token=<token>
 *     peer=<user id>
 *
 * host-handler, engine-upload: the user sends three files as media
 * messages, the first `saved` holds its callback thread until the end of
 * the run, and the user logs out (NoPush) while the second and third wait
 * for their turn; by the mode the sends have the host's own upload handler
 * (host-handler) or none, the engine's upload (engine-upload). The logout
 * ends the two waiting sends with `result` alone, 30001, while the first
 * `saved` is still held: no `saved` for a message that never goes out, so
 * each takes no callback thread, and each with a FAILED row. The user then
 * connects again and sends a text: the connect's callback, the status
 * listener's Connected, and the text's `saved` and `result` (0) all come
 * while the first `saved` still holds its thread. Then the held `saved`
 * returns and the first send's `result` follows, 30001, its row FAILED; no
 * handler was called.
 *
 * queued-images: rounds of two kinds, alternated: a logout and a connect
 * with nothing queued; and the same while a file send's `saved` is held
 * and ten sends of a 4000x3000 photo wait behind it. Each of the ten is
 * told 30001 while the held `saved` still holds, with no `saved`, and a
 * FAILED row holding the host's own path: the engine makes no copy of its
 * photo (its image folder stays empty); the connect after the logout ends
 * while the held `saved` still holds too. The connects' times with and
 * without photos queued are printed, not bounded.
 *
 * What the user was told goes to $TMPDIR: told-failed (the row ids of the
 * sends told 30001), told-sent (the text's row id and uid), told-total
 * (queued-images: the messages stored, the held sends and the photos), for
 * the store check that follows the run. Prints the times measured to
 * stderr, which a failed run shows. Exits 0 when every step went so. */
#define _XOPEN_SOURCE 700

#include <dirent.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "peer_args.h"
#include "vlim.h"

#define kMedia 3
#define kWaitSeconds 60
/* How long the host waits for what a held saved must not hold: only a
 * bound that keeps a failing run from hanging. */
#define kHeldSeconds 60
/* The photos queued behind a held saved and their size. */
#define kImages 10
#define kPhotoWidth 4000
#define kPhotoHeight 3000
/* Rounds of each kind in queued-images. */
#define kRounds 3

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
static Sent images[kImages];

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

/* A `saved` that returns at once. */
static void on_saved(void* context, const VlimMessageBox* message) {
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

/* A send told 30001: its row, which the store check finds FAILED. */
static void tell_failed(const char* tmp, const Sent* s) {
  if (s->row < 1) {
    fail("a send the logout ended was told without its row");
    return;
  }
  char line[64];
  snprintf(line, sizeof line, "%lld\n", s->row);
  tell(tmp, "told-failed", line);
}

static double ms_between(long long from_us, long long to_us) {
  return (double)(to_us - from_us) / 1000.0;
}

/* Waits up to `seconds` for the result of `s`, the `what` numbered
 * `index`, and prints when it came: its ms after `since_us`, or -1 (a
 * failure) when it did not come. */
static double told_after(Sent* s, const char* what, int index, long long since_us, int seconds) {
  if (!peer_wait_for(&s->results, 1, seconds)) {
    fprintf(stderr, "held_saved_host: %s %d was not told\n", what, index);
    fail("a send the logout ended was not told");
    return -1.0;
  }
  const double after = ms_between(since_us, atomic_load(&s->result_us));
  fprintf(stderr, "held_saved_host: %s %d told %d, %.1f ms after the logout\n", what, index,
          atomic_load(&s->code), after);
  return after;
}

static void reset(Sent* s) {
  atomic_store(&s->saved, 0);
  atomic_store(&s->results, 0);
  atomic_store(&s->code, -1);
  atomic_store(&s->saved_us, 0);
  atomic_store(&s->result_us, 0);
  s->row = 0;
  s->uid[0] = '\0';
}

/* Sends `content` of `kind` as a media message, with the host's upload
 * `handler` (null: the engine's upload). */
static void send_media(VlimEngine* engine, const PeerArgs* args, const char* kind,
                       const char* content, Sent* sent, VlimMessageSavedCallback saved,
                       VlimMediaMessageHandler handler) {
  VlimMessageBox* box = vlim_malloc_message_box();
  box->conv_type = 1;
  box->target_id = (char*)args->peer;
  box->object_name = (char*)kind;
  box->content = (char*)content;
  vlim_engine_send_media_message(engine, box, NULL, sent, on_result, saved, on_progress, handler);
  vlim_free_message_box(box);
}

/* A one-page PDF at <tmp>/report.pdf, its content as a file message's
 * into `content`; false when it cannot be written. */
static int write_report(const char* tmp, char* content, size_t size) {
  char path[4096];
  snprintf(path, sizeof path, "%s/report.pdf", tmp);
  FILE* file = fopen(path, "w");
  const int written = file != NULL && fputs("%PDF-1.4 a report", file) >= 0;
  if (file != NULL && fclose(file) != 0) return 0;
  if (!written) {
    fprintf(stderr, "held_saved_host: cannot write %s\n", path);
    return 0;
  }
  snprintf(content, size, "{\"name\":\"report.pdf\",\"localPath\":\"%s\"}", path);
  return 1;
}

static void put_le(unsigned char* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = (unsigned char)(value >> (8 * i));
}

/* A photo-sized 24-bit BMP at `path` (each row a multiple of 4 bytes, so
 * unpadded); false when it cannot be written. */
static int write_photo(const char* path) {
  enum { kRow = kPhotoWidth * 3 };
  unsigned char header[54] = {'B', 'M'};
  put_le(header + 2, 54u + (uint32_t)kRow * kPhotoHeight, 4);
  put_le(header + 10, 54, 4);
  put_le(header + 14, 40, 4);
  put_le(header + 18, kPhotoWidth, 4);
  put_le(header + 22, kPhotoHeight, 4);
  put_le(header + 26, 1, 2);
  put_le(header + 28, 24, 2);
  put_le(header + 34, (uint32_t)kRow * kPhotoHeight, 4);
  FILE* file = fopen(path, "wb");
  if (file == NULL) return 0;
  static unsigned char row[kRow];
  int written = fwrite(header, 1, sizeof header, file) == sizeof header;
  for (int y = 0; written && y < kPhotoHeight; ++y) {
    for (int x = 0; x < kRow; ++x) row[x] = (unsigned char)((x * 7 + y * 3 + (x ^ y)) & 0xff);
    written = fwrite(row, 1, sizeof row, file) == sizeof row;
  }
  return fclose(file) == 0 && written;
}

/* The entries of `folder` but "." and ".."; 0 when there is no folder. */
static int files_in(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == NULL) return 0;
  int count = 0;
  for (struct dirent* entry = readdir(dir); entry != NULL; entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++count;
  }
  closedir(dir);
  return count;
}

/* Logs out and connects again: the connect's time from its call to its
 * callback, in ms; -1 when it failed. */
static double logout_and_connect(VlimEngine* engine, const char* token) {
  if (!log_out(engine)) fail("the disconnect did not end");
  const long long connect_us = now_us();
  start_connect(engine, token);
  if (connect_ended(kWaitSeconds) != 1) {
    fail("the connect after the logout failed");
    return -1.0;
  }
  return ms_between(connect_us, atomic_load(&connect_back_us));
}

/* One round with sends queued: a file send whose `saved` holds, the ten
 * photos behind it, the logout and the connect; the connect's time. */
static double queued_round(VlimEngine* engine, const PeerArgs* args, const char* report,
                           const char* photo) {
  Sent* held = &media[0];
  reset(held);
  for (int i = 0; i < kImages; ++i) reset(&images[i]);
  atomic_store(&release_saved, 0);
  send_media(engine, args, "VL:FileMsg", report, held, on_media_saved, NULL);
  if (!peer_wait_for(&held->saved, 1, kWaitSeconds)) {
    fail("the held send's saved was not called");
    return -1.0;
  }
  for (int i = 0; i < kImages; ++i) {
    send_media(engine, args, "VL:ImgMsg", photo, &images[i], on_saved, NULL);
  }

  const long long logout_us = now_us();
  const double connect_ms = logout_and_connect(engine, args->token);
  for (int i = 0; i < kImages; ++i) {
    if (told_after(&images[i], "photo", i, logout_us, kHeldSeconds) < 0) continue;
    if (atomic_load(&images[i].saved) != 0) fail("a queued photo had its saved called");
    if (atomic_load(&images[i].code) != 30001) fail("a queued photo was not told 30001");
    tell_failed(args->tmp, &images[i]);
  }
  /* All of it came while the held saved still holds its thread. */
  if (atomic_load(&held->results) != 0) fail("the held send was told before its saved returned");

  /* The held saved returns; its send's result follows. */
  atomic_store(&release_saved, 1);
  if (!peer_wait_for(&held->results, 1, kWaitSeconds) || atomic_load(&held->code) != 30001) {
    fail("the held send was not told 30001");
  } else {
    tell_failed(args->tmp, held);
  }
  return connect_ms;
}

/* Connects after logouts with photos queued and with nothing queued, in
 * turn, and compares. */
static void queued_images(VlimEngine* engine, const PeerArgs* args) {
  char report[4200];
  if (!write_report(args->tmp, report, sizeof report)) {
    fail("no report to send");
    return;
  }
  char photo_path[4096];
  snprintf(photo_path, sizeof photo_path, "%s/photo.bmp", args->tmp);
  if (!write_photo(photo_path)) {
    fail("cannot write the photo");
    return;
  }
  char photo[4200];
  snprintf(photo, sizeof photo, "{\"localPath\":\"%s\"}", photo_path);

  double queued[kRounds];
  double empty[kRounds];
  for (int round = 0; round < kRounds; ++round) {
    /* Alternated, so that a slower stretch of the machine meets both. */
    if (round % 2 == 0) empty[round] = logout_and_connect(engine, args->token);
    queued[round] = queued_round(engine, args, report, photo);
    if (round % 2 == 1) empty[round] = logout_and_connect(engine, args->token);
    fprintf(stderr,
            "held_saved_host: round %d: connect %.1f ms with photos queued, %.1f ms "
            "with nothing queued\n",
            round, queued[round], empty[round]);
  }
  char total[32];
  snprintf(total, sizeof total, "%d\n", kRounds * (1 + kImages));
  tell(args->tmp, "told-total", total);
  const int copies = files_in("Velaro/file/image");
  fprintf(stderr, "held_saved_host: %d image copies made\n", copies);
  if (copies != 0) fail("a copy of a queued photo was made");
}

/* The three file sends of host-handler and engine-upload. */
static void held_files(VlimEngine* engine, const PeerArgs* args, int with_handler) {
  char content[4200];
  if (!write_report(args->tmp, content, sizeof content)) {
    fail("no report to send");
    return;
  }
  for (int i = 0; i < kMedia; ++i) {
    reset(&media[i]);
    send_media(engine, args, "VL:FileMsg", content, &media[i], on_media_saved,
               with_handler ? on_upload : NULL);
  }
  if (!peer_wait_for(&media[0].saved, 1, kWaitSeconds)) {
    fail("the first send's saved was not called");
    return;
  }
  const long long logout_us = now_us();
  if (!log_out(engine)) fail("the disconnect did not end");
  for (int i = 1; i < kMedia; ++i) (void)told_after(&media[i], "send", i, logout_us, kHeldSeconds);

  /* Waited for a while only: a connect held behind the callback threads
   * ends once the held saved returns. */
  const long long connect_us = now_us();
  start_connect(engine, args->token);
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
  }

  VlimMessageBox* box = vlim_malloc_message_box();
  box->conv_type = 1;
  box->target_id = (char*)args->peer;
  box->object_name = "VL:TxtMsg";
  box->content = "{\"content\":\"beside a held saved\"}";
  const long long text_us = now_us();
  vlim_engine_send_message(engine, box, NULL, &text, on_result, on_saved);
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
  }
  /* All of it came while the held saved still holds its thread. */
  if (atomic_load(&media[0].results) != 0) fail("the held send was told before its saved returned");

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
    tell_failed(args->tmp, &media[i]);
  }
  if (atomic_load(&handler_calls) != 0) fail("the upload handler was called");
  if (atomic_load(&text.code) == 0 && atomic_load(&text.results) == 1) {
    char line[256];
    snprintf(line, sizeof line, "%lld %s\n", text.row, text.uid);
    tell(args->tmp, "told-sent", line);
  }
}

int main(int argc, char** argv) {
  const char* mode = getenv("EXIT_HOST_MODE");
  if (mode == NULL || (strcmp(mode, "host-handler") != 0 && strcmp(mode, "engine-upload") != 0 &&
                       strcmp(mode, "queued-images") != 0)) {
    fprintf(stderr, "held_saved_host: unknown mode '%s'\n", mode != NULL ? mode : "");
    return 2;
  }
  PeerArgs args;
  if (!peer_read_args(argc, argv, "held_saved_host", &args)) return 2;
  /* The engine's copies of sent images go below the working folder
   * (Velaro/file/image): one of this run's own. */
  char work[4096];
  snprintf(work, sizeof work, "%s/work-XXXXXX", args.tmp);
  if (mkdtemp(work) == NULL || chdir(work) != 0) {
    fprintf(stderr, "held_saved_host: no working folder\n");
    return 1;
  }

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

  if (strcmp(mode, "queued-images") == 0) {
    queued_images(engine, &args);
  } else {
    held_files(engine, &args, strcmp(mode, "host-handler") == 0);
  }

  if (!log_out(engine)) fail("the last disconnect did not end");
  if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
  return atomic_load(&failures) == 0 ? 0 : 1;
}
