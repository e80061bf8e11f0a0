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
 * while the held `saved` still holds too. From the second round on, the
 * held send of the round before (FAILED) is sent again behind the held
 * `saved` with a new name: told 30001 with its row's id and the new name,
 * which its row, read back, holds too. The connects' times with and
 * without photos queued are printed, not bounded.
 *
 * destroy-after-logout: kDestroyRounds rounds, each with an engine built
 * again on the same store: a file send's `saved` holds while three file
 * sends, two photos and the held send of the round before (sent again with
 * a new name) queue behind it; the `saved` returns 12 ms before a logout (NoPush), two texts
 * are sent right before it, and the engine is destroyed 0 to 15 ms after
 * the logout's call. Every send is told once, and what it is told is what
 * the store holds: after each destroy a store check in a process of its
 * own finds each row a send was told of with the status and the content
 * it was told (sending, 10, for one destroy left so; the new name of a
 * message sent again), and no row for a send told message_id 0.
 * destroy-full-store: the same with the user's store on a full disk from
 * right before the texts until destroy has returned: a send whose failed
 * mark cannot be written is told so with its row, still sending, and a
 * message sent again whose row cannot be written is told 34303 with that
 * row as it stands.
 *
 * full-store: a file whose upload failed (FAILED) is sent again with a new
 * name while the user's store is on a full disk: told 34303 with its row as
 * it stands (its id, FAILED, its old name). Then the store is on a full
 * disk at the logout: that file is sent again with another new name behind
 * a held `saved`, beside five photos and 64 texts. Every new send the store
 * cannot write is told so, with message_id 0: 33000 when the logout's write
 * of its failed row failed, or 34303 when its own store failed; none is
 * told 30001, and the message sent again is told 34303 with its row as it
 * stands, which it keeps. With space again, the held send is told its row
 * as its failed mark left it (30001, FAILED; or 34303, still SENDING, when
 * the mark met the full disk), and the next connect finds its row FAILED
 * and none of the others stored.
 *
 * What the user was told goes to $TMPDIR: told-failed (the row ids of the
 * sends told 30001), told-sent (the text's row id and uid), told-total
 * (queued-images: the messages stored, the held sends and the photos;
 * told-own-total in the destroy modes: the user's own messages, as the
 * peer's push answers an acknowledged text), for the store check that
 * follows the run. Prints the times measured to
 * stderr, which a failed run shows. Exits 0 when every step went so. */
#define _XOPEN_SOURCE 700

#include <dirent.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "full_store.h"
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
/* destroy-after-logout: its rounds and the photos each queues. */
#define kDestroyRounds 10
#define kDestroyFiles 3
#define kDestroyPhotos 2
#define kDestroyTexts 2
/* full-store: the photos and texts queued at the logout. */
#define kFullPhotos 5
#define kFullTexts 64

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
  int status;
  char uid[128];
  char content[4200];
} Sent;

static Sent media[kMedia];
static Sent text;
static Sent images[kImages];
/* A stored message sent again. */
static Sent again;
static Sent texts[kFullTexts];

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
    s->status = message->sent_status;
    snprintf(s->uid, sizeof s->uid, "%s", message->message_uid != NULL ? message->message_uid : "");
    snprintf(s->content, sizeof s->content, "%s", message->content != NULL ? message->content : "");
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
  s->status = 0;
  s->uid[0] = '\0';
  s->content[0] = '\0';
}

/* Sends `content` of `kind` as a media message, with the host's upload
 * `handler` (null: the engine's upload): a new one when `row` is 0, else
 * the stored message `row` again. */
static void send_media_row(VlimEngine* engine, const PeerArgs* args, const char* kind,
                           const char* content, long long row, Sent* sent,
                           VlimMessageSavedCallback saved, VlimMediaMessageHandler handler) {
  VlimMessageBox* box = vlim_malloc_message_box();
  box->conv_type = 1;
  box->target_id = (char*)args->peer;
  box->object_name = (char*)kind;
  box->content = (char*)content;
  box->message_id = row;
  vlim_engine_send_media_message(engine, box, NULL, sent, on_result, saved, on_progress, handler);
  vlim_free_message_box(box);
}

static void send_media(VlimEngine* engine, const PeerArgs* args, const char* kind,
                       const char* content, Sent* sent, VlimMessageSavedCallback saved,
                       VlimMediaMessageHandler handler) {
  send_media_row(engine, args, kind, content, 0, sent, saved, handler);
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

/* The content of a file message of <tmp>/report.pdf sent as `name`. */
static void named_report(const char* tmp, const char* name, char* content, size_t size) {
  snprintf(content, size, "{\"name\":\"%s\",\"localPath\":\"%s/report.pdf\"}", name, tmp);
}

/* `name` between quotes, as a file message's content holds it. */
static void quoted(const char* name, char* out, size_t size) {
  snprintf(out, size, "\"%s\"", name);
}

/* The stored message `row` sent again as `name` was told `code`, its row's
 * id and the new name, sent_status `status`, and its row, read back, holds
 * the new name with that status. */
static void check_sent_again(VlimEngine* engine, const char* tmp, const Sent* s, long long row,
                             const char* name, int code, int status) {
  char words[128];
  quoted(name, words, sizeof words);
  char line[256];
  snprintf(line, sizeof line, "%lld %s\n", row, words);
  tell(tmp, "told-content", line);
  if (atomic_load(&s->results) != 1 || atomic_load(&s->code) != code || s->row != row ||
      s->status != status || strstr(s->content, words) == NULL) {
    fprintf(stderr, "held_saved_host: row %lld sent again as %s: told %d, row %lld (%d) %s\n", row,
            name, atomic_load(&s->code), s->row, s->status, s->content);
    fail("a message sent again was told other than its row with what the host gave");
    return;
  }
  static PeerReadBack read;
  if (!peer_read_message(engine, row, kWaitSeconds, &read)) {
    fail("the row of a message sent again could not be read");
  } else if (read.status != status || strstr(read.content, words) == NULL) {
    fprintf(stderr, "held_saved_host: row %lld holds %d %s\n", row, read.status, read.content);
    fail("the row of a message sent again does not hold what its send was told");
  }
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

/* Sends the file `report` whose `saved` holds (media[0]) and waits for
 * that `saved`; then, queued behind it, `files` sends of that file (each
 * named queued-<i>.pdf), `photos` photos and, when `earlier` is a row,
 * that row again as `name` (again), all into images[]. False when the
 * held `saved` did not come. */
static int queue_behind_held(VlimEngine* engine, const PeerArgs* args, const char* report,
                             const char* photo, int files, int photos, long long earlier,
                             const char* name) {
  Sent* held = &media[0];
  reset(held);
  reset(&again);
  for (int i = 0; i < files + photos; ++i) reset(&images[i]);
  atomic_store(&release_saved, 0);
  send_media(engine, args, "VL:FileMsg", report, held, on_media_saved, NULL);
  if (!peer_wait_for(&held->saved, 1, kWaitSeconds)) {
    fail("the held send's saved was not called");
    return 0;
  }
  for (int i = 0; i < files; ++i) {
    char queued[4200];
    char file_name[64];
    snprintf(file_name, sizeof file_name, "queued-%d.pdf", i);
    named_report(args->tmp, file_name, queued, sizeof queued);
    send_media(engine, args, "VL:FileMsg", queued, &images[i], on_saved, NULL);
  }
  for (int i = files; i < files + photos; ++i) {
    send_media(engine, args, "VL:ImgMsg", photo, &images[i], on_saved, NULL);
  }
  if (earlier >= 1) {
    char edited[4200];
    named_report(args->tmp, name, edited, sizeof edited);
    send_media_row(engine, args, "VL:FileMsg", edited, earlier, &again, on_saved, NULL);
  }
  return 1;
}

/* One round with sends queued: a file send whose `saved` holds, the ten
 * photos behind it and, when `earlier` is a row, that row sent again as
 * `name`; the logout and the connect; the connect's time. */
static double queued_round(VlimEngine* engine, const PeerArgs* args, const char* report,
                           const char* photo, long long earlier, const char* name) {
  Sent* held = &media[0];
  if (!queue_behind_held(engine, args, report, photo, 0, kImages, earlier, name)) return -1.0;

  const long long logout_us = now_us();
  const double connect_ms = logout_and_connect(engine, args->token);
  for (int i = 0; i < kImages; ++i) {
    if (told_after(&images[i], "photo", i, logout_us, kHeldSeconds) < 0) continue;
    if (atomic_load(&images[i].saved) != 0) fail("a queued photo had its saved called");
    if (atomic_load(&images[i].code) != 30001) fail("a queued photo was not told 30001");
    tell_failed(args->tmp, &images[i]);
  }
  if (earlier >= 1 && told_after(&again, "message sent again", 0, logout_us, kHeldSeconds) >= 0) {
    if (atomic_load(&again.saved) != 0) fail("a queued message sent again had its saved called");
    check_sent_again(engine, args->tmp, &again, earlier, name, 30001, 20);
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
    /* The held send of the round before, FAILED, sent again as a new name. */
    char name[64];
    snprintf(name, sizeof name, "edited-%d.pdf", round);
    queued[round] = queued_round(engine, args, report, photo, round > 0 ? media[0].row : 0, name);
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

/* The servers' user, whose store full-store fills. */
static const char* const kUser = "demo-user";

/* The rows destroy-after-logout told of, each once, with the name a file
 * row holds (empty for a photo or a text), and the uid of a text told
 * sent (empty for the others). */
#define kDestroyQueued (kDestroyFiles + kDestroyPhotos)
#define kMostRows (kDestroyRounds * (kDestroyQueued + 2 + kDestroyTexts))
static long long told_rows[kMostRows];
static char told_names[kMostRows][64];
static char told_uids[kMostRows][128];
static int told_row_count;

/* Keeps `row` among the rows told, holding `name` when not null. */
static void keep_told_row(long long row, const char* name) {
  int i = 0;
  while (i < told_row_count && told_rows[i] != row) ++i;
  if (i == told_row_count) {
    if (told_row_count == kMostRows) {
      fail("more rows told than sends made");
      return;
    }
    told_rows[told_row_count++] = row;
    told_names[i][0] = '\0';
    told_uids[i][0] = '\0';
  }
  if (name != NULL) snprintf(told_names[i], sizeof told_names[i], "%s", name);
}

/* The disconnect destroy comes right behind: told 0, or 34400 when destroy
 * ended it first. */
static void on_disconnect_before_destroy(void* context, int32_t code) {
  (void)context;
  if (code != 0 && code != 34400) fail("a disconnect failed");
  atomic_fetch_add(&disconnects, 1);
}

static void pause_us(long us) {
  const struct timespec wait = {us / 1000000L, (us % 1000000L) * 1000L};
  nanosleep(&wait, NULL);
}

/* Sends the text `words` (a new message). */
static void send_text(VlimEngine* engine, const PeerArgs* args, const char* words, Sent* sent) {
  char content[128];
  snprintf(content, sizeof content, "{\"content\":\"%s\"}", words);
  reset(sent);
  VlimMessageBox* box = vlim_malloc_message_box();
  box->conv_type = 1;
  box->target_id = (char*)args->peer;
  box->object_name = "VL:TxtMsg";
  box->content = content;
  vlim_engine_send_message(engine, box, NULL, sent, on_result, on_saved);
  vlim_free_message_box(box);
}

/* The member `"key":"..."` of the content `content` into `out`; false when
 * it has none. */
static int content_member(const char* content, const char* key, char* out, size_t size) {
  char start[64];
  snprintf(start, sizeof start, "\"%s\":\"", key);
  const char* at = strstr(content, start);
  if (at == NULL) return 0;
  const char* close = at + strlen(start);
  while (*close != '\0' && *close != '"') close += close[0] == '\\' && close[1] != '\0' ? 2 : 1;
  if (*close != '"' || (size_t)(close - at + 1) >= size) return 0;
  snprintf(out, size, "%.*s", (int)(close - at + 1), at);
  return 1;
}

/* A send of destroy-after-logout as destroy returned: told once, and what
 * it was told is said in `round` for the store check: its row's status
 * and what its content holds (a file's name, a photo's path, a text). A
 * send told a row keeps it among the rows told. Only a text may succeed
 * (0, sent_status 30); 30001 promises a FAILED row; a send told no row is
 * told it failed. Its row's id, or 0. */
static long long told_by_destroy(const Sent* s, const char* what, int index, const char* round) {
  const int code = atomic_load(&s->code);
  if (atomic_load(&s->results) != 1) {
    fprintf(stderr, "held_saved_host: %s %d told %d times\n", what, index,
            atomic_load(&s->results));
    fail("a send was not told once by the time destroy returned");
    return 0;
  }
  const int text = strcmp(what, "text") == 0;
  if ((code == 0 && (!text || s->status != 30 || s->row < 1)) ||
      (code == 30001 && (s->status != 20 || s->row < 1)) || (s->row < 1 && s->status != 20)) {
    fprintf(stderr, "held_saved_host: %s %d told %d, row %lld, sent_status %d\n", what, index, code,
            s->row, s->status);
    fail("a send was told a code and status that do not go together");
  }
  if (s->row < 1) return 0;
  char line[4400];
  snprintf(line, sizeof line, "%lld %d\n", s->row, s->status);
  tell(round, "told-status", line);
  char member[4200];
  if (content_member(s->content, "name", member, sizeof member) ||
      content_member(s->content, "localPath", member, sizeof member) ||
      content_member(s->content, "content", member, sizeof member)) {
    snprintf(line, sizeof line, "%lld %s\n", s->row, member);
    tell(round, "told-content", line);
  } else {
    fprintf(stderr, "held_saved_host: %s %d told content %s\n", what, index, s->content);
    fail("a send was told a content without its name, path or text");
  }
  keep_told_row(s->row, NULL);
  if (code == 0) {
    for (int i = 0; i < told_row_count; ++i) {
      if (told_rows[i] == s->row) snprintf(told_uids[i], sizeof told_uids[i], "%s", s->uid);
    }
  }
  return s->row;
}

extern char** environ;

/* The store check of the run (EXIT_STORE_CHECK) on the encrypted store
 * `store`, with what its sends were told in `told`, in a process of its
 * own; false when it does not find them so. */
static int store_holds(const char* store, const char* told) {
  const char* check = getenv("EXIT_STORE_CHECK");
  if (check == NULL || *check == '\0') {
    fail("no EXIT_STORE_CHECK to read the store with");
    return 0;
  }
  char* const argv[] = {(char*)check, (char*)store, PEER_APP_KEY, (char*)kUser,
                        "encrypted",  (char*)told,  NULL};
  pid_t pid;
  int status = 0;
  if (posix_spawn(&pid, check, NULL, NULL, argv, environ) != 0 || waitpid(pid, &status, 0) != pid) {
    fail("the store check did not run");
    return 0;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* destroy-after-logout (and with `full`, destroy-full-store): the rounds
 * described at the top, each followed by a store check in a process of its
 * own; then a connect that marks failed what the engine left SENDING, so
 * that every row told is FAILED for the last store check but the texts
 * told sent. */
static void destroy_rounds(const PeerArgs* args, int full) {
  char report[4200];
  char photo_path[4096];
  char photo[4200];
  snprintf(photo_path, sizeof photo_path, "%s/photo.bmp", args->tmp);
  snprintf(photo, sizeof photo, "{\"localPath\":\"%s\"}", photo_path);
  char store[4096];
  snprintf(store, sizeof store, "%s/destroy-store-XXXXXX", args->tmp);
  if (!write_report(args->tmp, report, sizeof report) || !write_photo(photo_path) ||
      mkdtemp(store) == NULL) {
    fail("cannot write what the rounds send");
    return;
  }
  /* When destroy comes after the logout's call; -1: no logout. */
  static const long kDelaysUs[kDestroyRounds] = {0,    100,  500,   1000, 2000,
                                                 4000, 8000, 15000, -1,   -1};
  long long earlier = 0;
  for (int round = 0; round < kDestroyRounds && atomic_load(&failures) == 0; ++round) {
    VlimEngine* engine = peer_build_engine_at("held-saved-host", args->navi, args->ca, store, true);
    if (engine == NULL) {
      fail("no engine");
      return;
    }
    start_connect(engine, args->token);
    if (connect_ended(kWaitSeconds) != 1) {
      fail("a connect failed");
      vlim_destroy_engine(engine);
      return;
    }
    Sent* held = &media[0];
    char name[64];
    snprintf(name, sizeof name, "edited-%d.pdf", round);
    (void)queue_behind_held(engine, args, report, photo, kDestroyFiles, kDestroyPhotos, earlier,
                            name);
    atomic_store(&release_saved, 1);
    peer_pause_ms(12);
    const size_t refused_before = full_store_refused();
    if (full) full_store_fill(store, kUser);
    for (int i = 0; i < kDestroyTexts; ++i) {
      char words[64];
      snprintf(words, sizeof words, "round %d text %d", round, i);
      send_text(engine, args, words, &texts[i]);
    }
    if (kDelaysUs[round] >= 0) {
      vlim_engine_disconnect(engine, VlimDisconnectMode_NoPush, NULL, on_disconnect_before_destroy);
      pause_us(kDelaysUs[round]);
    }
    if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
    const size_t refused = full_store_refused() - refused_before;
    full_store_free();

    char told[4096];
    snprintf(told, sizeof told, "%s/round-%d", args->tmp, round);
    if (mkdir(told, 0700) != 0) {
      fail("no folder for what the round was told");
      return;
    }
    int with_row = 0;
    const long long held_row = told_by_destroy(held, "held send", round, told);
    if (held_row >= 1) keep_told_row(held_row, "report.pdf");
    for (int i = 0; i < kDestroyQueued; ++i)
      with_row += told_by_destroy(&images[i], "queued send", i, told) >= 1;
    for (int i = 0; i < kDestroyTexts; ++i)
      with_row += told_by_destroy(&texts[i], "text", i, told) >= 1;
    if (earlier >= 1) {
      const long long row = told_by_destroy(&again, "message sent again", round, told);
      char words[128];
      quoted(name, words, sizeof words);
      char kept[128];
      quoted("report.pdf", kept, sizeof kept);
      if (row == earlier && strstr(again.content, words) != NULL) {
        keep_told_row(earlier, name);
      } else if (row == earlier && atomic_load(&again.code) == 34303 &&
                 strstr(again.content, kept) != NULL) {
        /* The full disk refused its row's write: told the row as it stands. */
      } else if (row != 0) {
        fprintf(stderr, "held_saved_host: row %lld sent again told row %lld: %s\n", earlier, row,
                again.content);
        fail("a message sent again was told another row or other content");
      }
    }
    char line[64];
    snprintf(line, sizeof line, "%d\n", told_row_count);
    tell(told, "told-own-total", line);
    fprintf(
        stderr,
        "held_saved_host: round %d, destroy %ld us after the logout (-1: none)%s: held send %d "
        "(row %lld, status %d), queued sends and texts told a row %d of %d, message sent again %d "
        "(row %lld, status %d)\n",
        round, kDelaysUs[round], full ? ", the disk full" : "", atomic_load(&held->code), held->row,
        held->status, with_row, kDestroyQueued + kDestroyTexts, atomic_load(&again.code), again.row,
        again.status);
    for (int i = 0; i < kDestroyQueued; ++i) {
      fprintf(stderr, "held_saved_host:   queued send %d told %d, row %lld, status %d\n", i,
              atomic_load(&images[i].code), images[i].row, images[i].status);
    }
    for (int i = 0; i < kDestroyTexts; ++i) {
      fprintf(stderr, "held_saved_host:   text %d told %d, row %lld, status %d\n", i,
              atomic_load(&texts[i].code), texts[i].row, texts[i].status);
    }
    if (full && refused == 0) fail("the full disk refused no write");
    if (!store_holds(store, told)) fail("the store does not hold what the round's sends were told");
    earlier = held_row;
  }
  VlimEngine* engine = peer_build_engine_at("held-saved-host", args->navi, args->ca, store, true);
  if (engine == NULL) {
    fail("no engine");
    return;
  }
  start_connect(engine, args->token);
  if (connect_ended(kWaitSeconds) != 1) fail("the last connect failed");
  if (!log_out(engine)) fail("the last disconnect did not end");
  if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
  char line[256];
  for (int i = 0; i < told_row_count; ++i) {
    snprintf(line, sizeof line, "%lld %s\n", told_rows[i], told_uids[i]);
    tell(args->tmp, told_uids[i][0] != '\0' ? "told-sent" : "told-failed", line);
    if (told_names[i][0] == '\0') continue;
    char words[128];
    quoted(told_names[i], words, sizeof words);
    snprintf(line, sizeof line, "%lld %s\n", told_rows[i], words);
    tell(args->tmp, "told-content", line);
  }
  snprintf(line, sizeof line, "%d\n", told_row_count);
  tell(args->tmp, "told-own-total", line);
}

/* What a history call found: how many messages. */
static atomic_int history_calls;
static atomic_int history_code;
static atomic_int history_count;

static void on_history(void* context, int32_t code, const VlimMessageBox* messages, int32_t count) {
  (void)context, (void)messages;
  atomic_store(&history_count, count);
  atomic_store(&history_code, code);
  atomic_fetch_add(&history_calls, 1);
}

/* The messages of the conversation with the peer; -1 when the call failed. */
static int conversation_size(VlimEngine* engine, const PeerArgs* args) {
  atomic_store(&history_calls, 0);
  vlim_engine_get_local_history_messages_by_time(engine, 1, args->peer, "", NULL, 0, 0, 1000, 0,
                                                 NULL, on_history);
  if (!peer_wait_for(&history_calls, 1, kWaitSeconds) || atomic_load(&history_code) != 0) {
    return -1;
  }
  return atomic_load(&history_count);
}

/* A send the full store ended: told once, message_id 0, failed, and its
 * code one that says so (33000 the logout's write of its failed row
 * failed; 34303 its own store failed, `own_store` sends only). 1 for
 * 33000. */
static int told_not_stored(Sent* s, const char* what, int index, int own_store) {
  if (!peer_wait_for(&s->results, 1, kHeldSeconds) || atomic_load(&s->results) != 1) {
    fprintf(stderr, "held_saved_host: %s %d was not told once\n", what, index);
    fail("a send the full store ended was not told once");
    return 0;
  }
  const int code = atomic_load(&s->code);
  if (s->row != 0 || s->status != 20 || (code != 33000 && !(own_store && code == 34303))) {
    fprintf(stderr, "held_saved_host: %s %d told %d, row %lld, sent_status %d\n", what, index, code,
            s->row, s->status);
    fail("a send the full store could not write was told other than that");
  }
  return code == 33000;
}

/* The stored message `row`, a file named report.pdf and FAILED, sent again
 * as `what` while the store could not write it: told once, 34303, with the
 * row as it stands, never its `saved`. */
static void told_row_as_it_stands(Sent* s, const char* what, long long row) {
  char words[128];
  quoted("report.pdf", words, sizeof words);
  if (!peer_wait_for(&s->results, 1, kWaitSeconds) || atomic_load(&s->results) != 1 ||
      atomic_load(&s->code) != 34303 || s->row != row || s->status != 20 ||
      strstr(s->content, words) == NULL || atomic_load(&s->saved) != 0) {
    fprintf(stderr,
            "held_saved_host: %s: told %d times, %d, row %lld of %lld, sent_status %d, %s\n", what,
            atomic_load(&s->results), atomic_load(&s->code), s->row, row, s->status, s->content);
    fail("a message sent again that the store could not write was told other than its row");
  }
}

/* full-store: described at the top; `store` is the engine's store folder.
 * Logged out at the end. */
static void full_store(VlimEngine* engine, const PeerArgs* args, const char* store) {
  char report[4200];
  char photo_path[4096];
  char photo[4200];
  snprintf(photo_path, sizeof photo_path, "%s/photo.bmp", args->tmp);
  snprintf(photo, sizeof photo, "{\"localPath\":\"%s\"}", photo_path);
  if (!write_report(args->tmp, report, sizeof report) || !write_photo(photo_path)) {
    fail("cannot write what the round sends");
    return;
  }
  /* A file whose upload failed (the servers take none): FAILED. */
  Sent* earlier = &media[1];
  reset(earlier);
  send_media(engine, args, "VL:FileMsg", report, earlier, on_saved, NULL);
  if (!peer_wait_for(&earlier->results, 1, kWaitSeconds) || atomic_load(&earlier->code) == 0 ||
      earlier->row < 1) {
    fail("the file to send again was not stored failed");
    return;
  }
  char edited[4200];
  full_store_fill(store, kUser);
  reset(&again);
  named_report(args->tmp, "renamed.pdf", edited, sizeof edited);
  send_media_row(engine, args, "VL:FileMsg", edited, earlier->row, &again, on_saved, NULL);
  (void)peer_wait_for(&again.results, 1, kWaitSeconds);
  full_store_free();
  told_row_as_it_stands(&again, "the message sent again while connected", earlier->row);

  Sent* held = &media[0];
  reset(held);
  atomic_store(&release_saved, 0);
  send_media(engine, args, "VL:FileMsg", report, held, on_media_saved, NULL);
  if (!peer_wait_for(&held->saved, 1, kWaitSeconds)) {
    fail("the held send's saved was not called");
    return;
  }

  full_store_fill(store, kUser);
  for (int i = 0; i < kFullPhotos; ++i) {
    reset(&images[i]);
    send_media(engine, args, "VL:ImgMsg", photo, &images[i], on_saved, NULL);
  }
  reset(&again);
  named_report(args->tmp, "edited.pdf", edited, sizeof edited);
  send_media_row(engine, args, "VL:FileMsg", edited, earlier->row, &again, on_saved, NULL);
  for (int i = 0; i < kFullTexts; ++i) {
    char words[64];
    snprintf(words, sizeof words, "full t%d", i);
    send_text(engine, args, words, &texts[i]);
  }
  unsigned seed = (unsigned)time(NULL) ^ (unsigned)getpid();
  peer_pause_ms(rand_r(&seed) % 21);
  if (!log_out(engine)) fail("the disconnect did not end");

  int by_logout = 0;
  for (int i = 0; i < kFullPhotos; ++i) by_logout += told_not_stored(&images[i], "photo", i, 0);
  told_row_as_it_stands(&again, "the message sent again at the logout", earlier->row);
  for (int i = 0; i < kFullTexts; ++i) by_logout += told_not_stored(&texts[i], "text", i, 1);
  fprintf(stderr,
          "held_saved_host: %d of %d new sends told 33000 (the logout's write failed), the others "
          "34303; %zu writes refused\n",
          by_logout, kFullPhotos + kFullTexts, full_store_refused());
  if (full_store_refused() == 0) fail("the full disk refused no write");

  /* Space again: the held send's result comes once its `saved` returns,
   * with its row as its failed mark left it: FAILED (30001) when the mark
   * was written, or still SENDING (34303) when the logout ended the send
   * while the disk was full; the connect below marks that row failed. */
  full_store_free();
  atomic_store(&release_saved, 1);
  const int held_code =
      peer_wait_for(&held->results, 1, kWaitSeconds) ? atomic_load(&held->code) : -1;
  if (held->row < 1 ||
      !((held_code == 30001 && held->status == 20) || (held_code == 34303 && held->status == 10))) {
    fprintf(stderr, "held_saved_host: the held send told %d, row %lld, sent_status %d\n", held_code,
            held->row, held->status);
    fail("the held send was not told its row as its failed mark left it");
  }
  start_connect(engine, args->token);
  if (connect_ended(kWaitSeconds) != 1) {
    fail("the connect after the logout failed");
    return;
  }
  static PeerReadBack read;
  char words[128];
  quoted("report.pdf", words, sizeof words);
  if (!peer_read_message(engine, earlier->row, kWaitSeconds, &read) || read.status != 20 ||
      strstr(read.content, words) == NULL) {
    fprintf(stderr, "held_saved_host: row %lld holds %d %s\n", earlier->row, read.status,
            read.content);
    fail("the message sent again did not keep its row as it was");
  }
  const int stored = conversation_size(engine, args);
  if (stored != 2) {
    fprintf(stderr, "held_saved_host: the conversation holds %d messages\n", stored);
    fail("the conversation holds other than the two messages stored before the disk filled");
  }
  char line[256];
  snprintf(line, sizeof line, "%lld\n%lld\n", earlier->row, held->row);
  tell(args->tmp, "told-failed", line);
  snprintf(line, sizeof line, "%lld %s\n", earlier->row, words);
  tell(args->tmp, "told-content", line);
  tell(args->tmp, "told-total", "2\n");
}

int main(int argc, char** argv) {
  const char* mode = getenv("EXIT_HOST_MODE");
  static const char* const kModes[] = {"host-handler",       "engine-upload",
                                       "queued-images",      "destroy-after-logout",
                                       "destroy-full-store", "full-store"};
  size_t known = 0;
  while (mode != NULL && known < sizeof kModes / sizeof kModes[0] &&
         strcmp(mode, kModes[known]) != 0) {
    ++known;
  }
  if (mode == NULL || known == sizeof kModes / sizeof kModes[0]) {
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

  if (strcmp(mode, "destroy-after-logout") == 0 || strcmp(mode, "destroy-full-store") == 0) {
    destroy_rounds(&args, strcmp(mode, "destroy-full-store") == 0);
    return atomic_load(&failures) == 0 ? 0 : 1;
  }
  char store[4096];
  snprintf(store, sizeof store, "%s/held-saved-host-XXXXXX", args.tmp);
  VlimEngine* engine = mkdtemp(store) == NULL ? NULL
                                              : peer_build_engine_at("held-saved-host", args.navi,
                                                                     args.ca, store, true);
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
  } else if (strcmp(mode, "full-store") == 0) {
    full_store(engine, &args, store);
  } else {
    held_files(engine, &args, strcmp(mode, "host-handler") == 0);
  }

  if (!log_out(engine)) fail("the last disconnect did not end");
  if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
  return atomic_load(&failures) == 0 ? 0 : 1;
}
