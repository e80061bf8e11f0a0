/* A C11 host whose user asks for the downloads of two stored file messages
 * and logs out before they are answered; another user, whose store numbers
 * its rows as the first one's does, logs in before the answers:
 *
 *   EXIT_HOST_MODE=downloads EXIT_HOST_STORE=encrypted|plain
 *     download_logout_host navi=<URL> ca=<file> http=<URL> token=<token> peer=<user id>
 *
 * User B ("demo-other") first sends kRowsOfB file messages to the peer and
 * logs out; user A ("demo-user") sends two, their uploaded file removed
 * afterwards, so that a download has to fetch them. The peer's answer to
 * each user's first message comes before its next send: A's file messages
 * are rows 1 and 3 of A's store, and B's rows 1 and 3 are file messages
 * too. Each of kRounds rounds: A connects and asks for both messages'
 * downloads, the first through the host's download handler, which keeps
 * the handle, the second through the engine's own transfer, from the
 * servers' file server, which holds the answer (a "held-" name, see
 * peer_servers.cpp); then A disconnects (NoPush, awaited) and B connects.
 * 0 to 500 ms after B's connect (later in each round) both are answered:
 * the handler reports a local path, and the file server sends the file.
 * Checked:
 *   - B's file messages are as B sent them after every round;
 *   - each of A's download callbacks comes once a round, with 30001 or with
 *     0 and a path; when A connects again at the end, each of A's messages
 *     holds the path its download was told last, and no downloaded path
 *     when it was told none.
 *
 *   EXIT_HOST_MODE=paused|cut|destroyed EXIT_HOST_STORE=encrypted|plain
 *     download_logout_host (the same arguments)
 *
 * What a download leaves for later serves its own user's message alone.
 * B's rows 1 and 3 and A's rows 1 and 3 are file messages of 3,000,000
 * bytes each, other bytes for each, which the file server serves with byte
 * ranges ("ranged-" names). A's downloads of rows 1 and 3 through the
 * engine's transfer break off: paused once the file server has stalled at
 * 30 % and the resume records hold every byte up to there; cut by the file
 * server after 700,000 bytes (told 34026); or under way at destroy (the
 * stall again), in a process of its own that then ends, the engine built
 * again on the same folders as the next process builds it. Then B logs in
 * and downloads its row 1: told 0, its file coming whole, its saved
 * file B's bytes and its row holding the path; and A logs in and downloads
 * its row 3: told 0, asking from the offset A's record held, its saved file
 * A's bytes and its row holding the path.
 *
 *   EXIT_HOST_MODE=url-paused|url-per-answer EXIT_HOST_STORE=encrypted
 *     download_logout_host (the same arguments)
 *
 * Told 0, a download by URL has the server's file as it is now, byte for
 * byte, whatever the server names it by. url-paused: a file by URL of
 * kRangedBytes ("ranged-" names) stops at 30 % (the file server stalls
 * every answer there until the host lifts it) and is paused, told 33204;
 * the same unique id is downloaded again. From a server that gives a weak
 * tag and the date, one that gives the date alone, and one that gives
 * neither, the file was replaced meanwhile by other bytes of the same
 * length, its date set back: the pause kept nothing to go on from, and the
 * download is told 0 with the new file, nothing asked past the first byte.
 * From one that gives a strong tag, the file unchanged: it goes on from
 * 30 %, asked with If-Range and that tag. url-per-answer: a plain download
 * by URL from a server whose strong tag of the same bytes differs at every
 * answer (back ends behind one name, each with its own tags): told 0 with
 * the file.
 * A download by URL told 0 leaves no file of its own beside the saved one.
 *
 * Each user's sends go to $TMPDIR/<user>/told-sent for the store check that
 * follows the run. Prints a line a round and one that sums the run up, on
 * standard error. Exits 0 when every check held. */
#define _XOPEN_SOURCE 700

#include <dirent.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peer_args.h"
#include "vlim.h"

#define kRounds 16
#define kRowsOfB 6
#define kWaitSeconds 60
#define kLastAnswerMs 500
#define kMaxContent 8192

static const char* const kUserA = "demo-user";
static const char* const kUserB = "demo-other";
static const char* const kTokenB = "demo-other-token";
/* The two downloads of each round. */
enum { kByHost, kByEngine, kKinds };
static const char* const kKindNames[kKinds] = {"host", "engine"};
/* In the local path of a downloaded file, of the host's or the engine's. */
static const char* const kDownloaded[kKinds] = {"/host-downloads/", "/download/"};
/* A's files on the file server, which holds the answer of the second. */
static const char* const kFiles[kKinds] = {"a.pdf", "held-a.pdf"};

static atomic_int failures;
static atomic_int disconnects;
static atomic_int received;

/* The send under way: its upload URL, result and row. */
static char upload_url[4096];
static atomic_int sent_calls;
static atomic_int sent_code;
static long long sent_row;
static long long sent_time;
static char sent_uid[128];

/* The host's download handle of the round. */
static atomic_int handed;
static VlimMediaHandlerContext* held_handle;
static VlimMediaResultFunction held_result;

/* What each of A's download callbacks told each round. */
typedef struct Told {
  atomic_int calls;
  atomic_int code;
  char path[4096];
  double at_ms;
} Told;
static Told told[kRounds][kKinds];

/* The rows a read of the local history found. */
typedef struct Row {
  long long id;
  char content[kMaxContent];
} Row;
static Row read_rows[64];
static int read_count;
static atomic_int read_done;

static void fail(const char* why) {
  fprintf(stderr, "download_logout_host: %s\n", why);
  atomic_fetch_add(&failures, 1);
}

static void on_disconnected(void* context, int32_t code) {
  (void)context;
  if (code != 0) fail("a disconnect failed");
  atomic_fetch_add(&disconnects, 1);
}

static void on_received(void* context, const VlimMessageBox* message,
                        const VlimMessageReceivedInfo* info) {
  (void)context, (void)message, (void)info;
  atomic_fetch_add(&received, 1);
}

static void on_saved(void* context, const VlimMessageBox* message) {
  (void)context, (void)message;
}

static void on_upload(void* context, const VlimMessageBox* message, VlimMediaHandlerContext* handle,
                      VlimMediaProgressFunction progress, VlimMediaResultFunction result) {
  (void)context, (void)message, (void)progress;
  result(handle, 0, upload_url);
}

static void on_sent(void* context, int32_t code, const VlimMessageBox* message) {
  (void)context;
  if (message != NULL) {
    sent_row = (long long)message->message_id;
    sent_time = (long long)message->sent_time;
    snprintf(sent_uid, sizeof sent_uid, "%s",
             message->message_uid != NULL ? message->message_uid : "");
  }
  atomic_store(&sent_code, code);
  atomic_fetch_add(&sent_calls, 1);
}

static void on_download_asked(void* context, const VlimMessageBox* message,
                              VlimMediaHandlerContext* handle, VlimMediaProgressFunction progress,
                              VlimMediaResultFunction result) {
  (void)context, (void)message, (void)progress;
  held_handle = handle;
  held_result = result;
  atomic_store(&handed, 1);
}

/* The context: round * kKinds + kind. */
static void on_downloaded(void* context, int32_t code, const char* path) {
  Told* t = &told[(intptr_t)context / kKinds][(intptr_t)context % kKinds];
  t->at_ms = peer_now_ms();
  snprintf(t->path, sizeof t->path, "%s", path != NULL ? path : "");
  atomic_store(&t->code, code);
  atomic_fetch_add(&t->calls, 1);
}

static void on_local(void* context, int32_t code, const VlimMessageBox* messages, int32_t count) {
  (void)context;
  if (code != 0) fail("the local history could not be read");
  read_count = 0;
  for (int32_t i = 0; i < count && read_count < (int)(sizeof read_rows / sizeof read_rows[0]);
       ++i) {
    Row* row = &read_rows[read_count++];
    row->id = (long long)messages[i].message_id;
    snprintf(row->content, sizeof row->content, "%s",
             messages[i].content != NULL ? messages[i].content : "");
  }
  atomic_store(&read_done, 1);
}

static bool log_in(VlimEngine* engine, const char* token) {
  const int code = peer_connect(engine, token, kWaitSeconds);
  if (code == 0) return true;
  fprintf(stderr, "download_logout_host: a connect ended with %d\n", code);
  fail("a connect failed");
  return false;
}

static void log_out(VlimEngine* engine) {
  const int before = atomic_load(&disconnects);
  vlim_engine_disconnect(engine, VlimDisconnectMode_NoPush, NULL, on_disconnected);
  if (!peer_wait_for(&disconnects, before + 1, kWaitSeconds)) fail("a disconnect did not end");
}

/* Sends a file message to `peer` whose upload gives `url`, and removes the
 * uploaded file once it is sent; its row, told to <tmp>/<user>/told-sent
 * (unless `user` is null: a row the host deletes), or -1. */
static long long send_file(VlimEngine* engine, const char* peer, const char* url, const char* tmp,
                           const char* user) {
  char file_path[4096];
  snprintf(file_path, sizeof file_path, "%s/upload.pdf", tmp);
  FILE* file = fopen(file_path, "w");
  if (file == NULL || fputs("%PDF-1.4 a report", file) < 0) {
    if (file != NULL) fclose(file);
    fail("cannot write the file to send");
    return -1;
  }
  fclose(file);
  snprintf(upload_url, sizeof upload_url, "%s", url);
  char content[4200];
  snprintf(content, sizeof content, "{\"name\":\"report.pdf\",\"localPath\":\"%s\"}", file_path);
  VlimMessageBox* media = vlim_malloc_message_box();
  media->conv_type = 1;
  media->target_id = (char*)peer;
  media->object_name = "VL:FileMsg";
  media->content = content;
  const int before = atomic_load(&sent_calls);
  vlim_engine_send_media_message(engine, media, NULL, NULL, on_sent, on_saved, NULL, on_upload);
  vlim_free_message_box(media);
  if (!peer_wait_for(&sent_calls, before + 1, kWaitSeconds) || atomic_load(&sent_code) != 0) {
    fail("a file message was not sent");
    return -1;
  }
  unlink(file_path);
  char line[256];
  snprintf(line, sizeof line, "%lld %s\n", sent_row, sent_uid);
  if (user != NULL && !peer_tell(tmp, user, "told-sent", line)) {
    fail("cannot write what a user was told");
  }
  return sent_row;
}

/* Sends `count` file messages as send_file does, their upload URLs
 * "<http><name>" for each of `names`, their rows into `rows`. The servers answer a session's
 * first message with a text of the peer's: it is stored before the next
 * send, so that each user's rows are numbered alike (file, text, files). */
static void send_files(VlimEngine* engine, const PeerArgs* args, const char* http,
                       const char* const* names, int count, const char* user, long long* rows) {
  for (int i = 0; i < count; ++i) {
    char url[4096];
    snprintf(url, sizeof url, "%s%s", http, names[i]);
    const int before = atomic_load(&received);
    rows[i] = send_file(engine, args->peer, url, args->tmp, user);
    if (i == 0 && !peer_wait_for(&received, before + 1, kWaitSeconds)) {
      fail("the peer's answer to a first message did not come");
    }
  }
}

/* Reads the logged-in user's conversation with `peer` into read_rows. */
static bool read_conversation(VlimEngine* engine, const char* peer) {
  atomic_store(&read_done, 0);
  vlim_engine_get_local_history_messages_by_time(engine, 1, peer, NULL, NULL, 0, 0, 64, 0, NULL,
                                                 on_local);
  if (peer_wait_for(&read_done, 1, kWaitSeconds)) return true;
  fail("the local history did not come");
  return false;
}

static const Row* row_of(long long id) {
  for (int i = 0; i < read_count; ++i) {
    if (read_rows[i].id == id) return &read_rows[i];
  }
  return NULL;
}

/* Whether `path` exists, in `folder` of the servers. */
static bool server_file_exists(const char* folder, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  return access(path, F_OK) == 0;
}

static bool wait_server_file(const char* folder, const char* name) {
  for (long i = 0; i < kWaitSeconds * 1000L; ++i) {
    if (server_file_exists(folder, name)) return true;
    peer_pause_ms(1);
  }
  return false;
}

/* `name` in the servers' folder, opened for writing; null, and `why`
 * failed, when it cannot be. */
static FILE* open_server_file(const char* folder, const char* name, const char* why) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  FILE* file = fopen(path, "wb");
  if (file == NULL) fail(why);
  return file;
}

static void write_server_file(const char* folder, const char* name) {
  FILE* file = open_server_file(folder, name, "cannot release a held download");
  if (file != NULL) fclose(file);
}

static void remove_server_file(const char* folder, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  unlink(path);
}

/* The "downloads" mode: the rounds of logouts under way (see the top). */
static int run_logout_rounds(const PeerArgs* args_in, const char* http, const char* folder,
                             const char* store) {
  const PeerArgs args = *args_in;
  VlimEngine* engine = peer_build_engine("download-logout-host", args.navi, args.ca, args.tmp,
                                         strcmp(store, "encrypted") == 0);
  if (engine == NULL) {
    fprintf(stderr, "download_logout_host: no engine\n");
    return 1;
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int kind = 0; kind < kKinds; ++kind) atomic_store(&told[round][kind].code, -1);
  }
  if (vlim_engine_set_message_received_listener(engine, NULL, on_received) != 0) {
    fail("the received listener was refused");
  }

  /* B's file messages, as B sent them. */
  static Row b_rows[kRowsOfB];
  int b_count = 0;
  if (log_in(engine, kTokenB)) {
    static const char* const names[kRowsOfB] = {"b-0.pdf", "b-1.pdf", "b-2.pdf",
                                                "b-3.pdf", "b-4.pdf", "b-5.pdf"};
    long long ids[kRowsOfB];
    send_files(engine, &args, http, names, kRowsOfB, kUserB, ids);
    if (read_conversation(engine, args.peer)) {
      for (int i = 0; i < kRowsOfB; ++i) {
        const Row* row = row_of(ids[i]);
        if (row != NULL) b_rows[b_count++] = *row;
      }
    }
    if (b_count != kRowsOfB) fail("B's file messages are not all stored");
    log_out(engine);
  }

  long long a_rows[kKinds] = {-1, -1};
  if (log_in(engine, args.token)) {
    send_files(engine, &args, http, kFiles, kKinds, kUserA, a_rows);
    log_out(engine);
  }
  char asked[64], release[64];
  snprintf(asked, sizeof asked, "asked-%s", kFiles[kByEngine]);
  snprintf(release, sizeof release, "release-%s", kFiles[kByEngine]);
  int rounds_b_changed = 0, told_zero = 0, told_closed = 0;
  int last_zero[kKinds] = {-1, -1};
  for (int round = 0; round < kRounds && a_rows[kByHost] > 0 && a_rows[kByEngine] > 0; ++round) {
    if (!log_in(engine, args.token)) break;
    remove_server_file(folder, asked);
    remove_server_file(folder, release);
    atomic_store(&handed, 0);
    for (int kind = 0; kind < kKinds; ++kind) {
      vlim_engine_download_media_message(engine, a_rows[kind],
                                         (void*)(intptr_t)(round * kKinds + kind), on_downloaded,
                                         NULL, kind == kByHost ? on_download_asked : NULL);
    }
    /* Under way: the host holds the handle, the file server the answer. */
    if (!peer_wait_for(&handed, 1, kWaitSeconds) || !wait_server_file(folder, asked)) {
      fail("a download did not start");
    }
    const double logout_at = peer_now_ms();
    log_out(engine);
    const bool b_in = log_in(engine, kTokenB);
    const int pause = kLastAnswerMs * round / (kRounds - 1);
    peer_pause_ms(pause);
    char path[4096];
    snprintf(path, sizeof path, "%s%sa-%d.pdf", args.tmp, kDownloaded[kByHost], round);
    if (atomic_load(&handed)) held_result(held_handle, 0, path);
    write_server_file(folder, release);
    for (int kind = 0; kind < kKinds; ++kind) {
      if (!peer_wait_for(&told[round][kind].calls, 1, kWaitSeconds)) {
        fail("a download callback of A's did not come");
      }
    }
    int changed = 0;
    if (b_in && read_conversation(engine, args.peer)) {
      for (int i = 0; i < b_count; ++i) {
        const Row* now = row_of(b_rows[i].id);
        if (now == NULL || strcmp(now->content, b_rows[i].content) != 0) {
          ++changed;
          fprintf(stderr, "download_logout_host: round %d: B's row %lld is now %s\n", round,
                  b_rows[i].id, now != NULL ? now->content : "gone");
        }
      }
    }
    if (changed > 0) {
      ++rounds_b_changed;
      fail("B's file messages changed");
    }
    for (int kind = 0; kind < kKinds; ++kind) {
      const Told* t = &told[round][kind];
      const int code = atomic_load(&t->code);
      if (code == 0) {
        ++told_zero;
        last_zero[kind] = round;
      } else if (code == 30001) {
        ++told_closed;
      } else {
        fprintf(stderr, "download_logout_host: round %d: A's %s download was told %d\n", round,
                kKindNames[kind], code);
        fail("a download of A's was told neither 0 nor 30001");
      }
    }
    fprintf(stderr,
            "download_logout_host: round %d: answered %d ms after B's connect; A's host download "
            "told %d %.0f ms and its engine download %d %.0f ms after the logout began; %d of "
            "B's rows changed\n",
            round, pause, atomic_load(&told[round][kByHost].code),
            told[round][kByHost].at_ms - logout_at, atomic_load(&told[round][kByEngine].code),
            told[round][kByEngine].at_ms - logout_at, changed);
    if (b_in) log_out(engine);
  }

  /* Each of A's messages holds a downloaded path only when A was told it. */
  if (a_rows[kByHost] > 0 && log_in(engine, args.token) && read_conversation(engine, args.peer)) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const Row* row = row_of(a_rows[kind]);
      const int last = last_zero[kind];
      if (row == NULL) {
        fail("a file message of A's is gone");
      } else if ((strstr(row->content, kDownloaded[kind]) != NULL) != (last >= 0) ||
                 (last >= 0 && strstr(row->content, told[last][kind].path) == NULL)) {
        fprintf(stderr,
                "download_logout_host: A's %s download was last told a path in round %d; its "
                "row holds %s\n",
                kKindNames[kind], last, row->content);
        fail("a row of A's does not hold exactly the path A was told last");
      }
    }
    log_out(engine);
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int kind = 0; kind < kKinds; ++kind) {
      if (atomic_load(&told[round][kind].calls) > 1) fail("a download callback came twice");
    }
  }
  if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
  fprintf(stderr,
          "download_logout_host: %s store: B's rows changed in %d of %d rounds; A's downloads "
          "told 0 %d times, 30001 %d times\n",
          store, rounds_b_changed, kRounds, told_zero, told_closed);
  return atomic_load(&failures) == 0 ? 0 : 1;
}

/* The leftovers modes. Each user's rows 1 and 3 are file messages of
 * kRangedBytes whose files the file server serves with byte ranges (A's
 * kRangedA, B's kRangedB: the same sizes, other bytes). */
#define kRangedBytes 3000000L
/* Where A's transfers break off: 30 % and some 23 % of the file. */
#define kStallAt 900000L
#define kCutAt 700000L
static const char* const kRangedA[2] = {"ranged-a1.pdf", "ranged-a3.pdf"};
static const char* const kRangedB[2] = {"ranged-b1.pdf", "ranged-b3.pdf"};

/* Counts the calls told 0 into the atomic_int `context`. */
static void on_code(void* context, int32_t code) {
  if (code == 0) {
    atomic_fetch_add((atomic_int*)context, 1);
  } else {
    fprintf(stderr, "download_logout_host: a call was told %d\n", code);
    fail("a pause was refused");
  }
}

/* One download of the leftovers and by-URL modes; a download by URL also
 * keeps the highest progress it reported. */
typedef struct Download {
  atomic_int calls;
  atomic_int code;
  atomic_int progress;
  char path[4096];
} Download;

static void on_ranged_done(void* context, int32_t code, const char* path) {
  Download* d = context;
  snprintf(d->path, sizeof d->path, "%s", path != NULL ? path : "");
  atomic_store(&d->code, code);
  atomic_fetch_add(&d->calls, 1);
}

static void start_download(VlimEngine* engine, long long row, Download* d) {
  atomic_store(&d->calls, 0);
  atomic_store(&d->code, -1);
  d->path[0] = '\0';
  vlim_engine_download_media_message(engine, row, d, on_ranged_done, NULL, NULL);
}

/* Waits for the download's one result; its code, or -1. */
static int download_result(Download* d, const char* what) {
  if (peer_wait_for(&d->calls, 1, kWaitSeconds)) return atomic_load(&d->code);
  fprintf(stderr, "download_logout_host: %s: no result\n", what);
  fail("a download told nothing");
  return -1;
}

/* Fills `block` (`n` bytes) with the next bytes of the generator `x`. */
static void seeded_block(uint32_t* x, unsigned char* block, long n) {
  for (long i = 0; i < n; ++i) {
    *x ^= *x << 13;
    *x ^= *x >> 17;
    *x ^= *x << 5;
    block[i] = (unsigned char)*x;
  }
}

static uint32_t seed_of(const char* seed) {
  uint32_t x = 2463534242u;
  for (const char* c = seed; *c != '\0'; ++c) x = x * 31u + (unsigned char)*c;
  return x;
}

/* Writes kRangedBytes bytes that `seed` seeds into the servers' folder as
 * `name`. */
static void write_seeded_file(const char* folder, const char* name, const char* seed) {
  FILE* file = open_server_file(folder, name, "cannot write a file of the file server");
  if (file == NULL) return;
  uint32_t x = seed_of(seed);
  static unsigned char block[65536];
  for (long done = 0; done < kRangedBytes;) {
    const long n =
        kRangedBytes - done < (long)sizeof block ? kRangedBytes - done : (long)sizeof block;
    seeded_block(&x, block, n);
    if (fwrite(block, 1, (size_t)n, file) != (size_t)n)
      fail("cannot write a file of the file server");
    done += n;
  }
  if (fclose(file) != 0) fail("cannot write a file of the file server");
}

/* Writes kRangedBytes bytes that `name` seeds into the servers' folder. */
static void write_ranged_file(const char* folder, const char* name) {
  write_seeded_file(folder, name, name);
}

/* Writes "<prefix><name>" holding `offset` into the servers' folder. */
static void write_control(const char* folder, const char* prefix, const char* name, long offset) {
  char control[4096];
  snprintf(control, sizeof control, "%s%s", prefix, name);
  FILE* file = open_server_file(folder, control, "cannot write a file server control");
  if (file == NULL) return;
  if (fprintf(file, "%ld", offset) < 0) fail("cannot write a file server control");
  fclose(file);
}

/* Whether the files at `a` and `b` hold the same bytes. */
static bool same_bytes(const char* a, const char* b) {
  FILE* fa = fopen(a, "rb");
  FILE* fb = fopen(b, "rb");
  bool same = fa != NULL && fb != NULL;
  static char ba[65536], bb[65536];
  while (same) {
    const size_t na = fread(ba, 1, sizeof ba, fa);
    const size_t nb = fread(bb, 1, sizeof bb, fb);
    same = na == nb && memcmp(ba, bb, na) == 0;
    if (na == 0) break;
  }
  if (fa != NULL) fclose(fa);
  if (fb != NULL) fclose(fb);
  return same;
}

/* The Range values the file server was asked for `name`, in order, into
 * `out` (at most `most`); how many. */
static int ranges_asked(const char* folder, const char* name, char out[][64], int most) {
  char path[4096];
  snprintf(path, sizeof path, "%s/ranges", folder);
  const char* text = peer_read_file(path);
  int count = 0;
  const size_t n = strlen(name);
  for (const char* line = text; line != NULL && *line != '\0';) {
    const char* end = strchr(line, '\n');
    const size_t length = end != NULL ? (size_t)(end - line) : strlen(line);
    if (length > n + 1 && strncmp(line, name, n) == 0 && line[n] == ' ' && line[n + 1] != '-' &&
        count < most) {
      snprintf(out[count++], 64, "%.*s", (int)(length - n - 1), line + n + 1);
    }
    line = end != NULL ? end + 1 : NULL;
  }
  return count;
}

/* One GET of a ranged file as the file server answered it (its "answers"
 * file, see peer_servers.cpp). */
typedef struct Answer {
  int status;
  char range[64];
  char etag[64];
  char if_range[128];
} Answer;

/* The answers of the file server to GETs of `name`, in order, into `out`
 * (at most `most`); how many. */
static int answers_to(const char* folder, const char* name, Answer* out, int most) {
  char path[4096];
  snprintf(path, sizeof path, "%s/answers", folder);
  const char* text = peer_read_file(path);
  int count = 0;
  const size_t n = strlen(name);
  for (const char* line = text; line != NULL && *line != '\0' && count < most;) {
    const char* end = strchr(line, '\n');
    const size_t length = end != NULL ? (size_t)(end - line) : strlen(line);
    char copy[512];
    snprintf(copy, sizeof copy, "%.*s", (int)length, line);
    Answer a;
    int used = 0;
    if (length > n + 1 && strncmp(copy, name, n) == 0 && copy[n] == ' ' &&
        sscanf(copy + n + 1, "%d %63s %63s %n", &a.status, a.range, a.etag, &used) == 3) {
      snprintf(a.if_range, sizeof a.if_range, "%s", copy + n + 1 + used);
      out[count++] = a;
    }
    line = end != NULL ? end + 1 : NULL;
  }
  return count;
}

/* Of the answers to GETs of `name` after the first `before`, the first to
 * one that asked a range; null when none asked one. */
static const Answer* first_ranged(const Answer* answers, int count, int before) {
  for (int i = before; i < count; ++i) {
    if (strcmp(answers[i].range, "-") != 0) return &answers[i];
  }
  return NULL;
}

/* Whether `answer` continued a download: a 206 to a range asked with
 * If-Range naming the strong ETag that answer gave. */
static bool continued_under_tag(const Answer* answer) {
  return answer != NULL && answer->status == 206 && answer->etag[0] == '"' &&
         strcmp(answer->if_range, answer->etag) == 0;
}

/* The bytes the resume record of a download from the server's file `name`,
 * in `folder`, whose name starts with `prefix` followed by '.' or '_', says
 * are fetched; -1 without one. Records are named by the download's id and
 * its owner ("<id>.<owner>_cache_info.txt"; an older version named them by
 * the id alone): the one whose URL ends in `name` is the download's. */
static long record_bytes(const char* folder, const char* prefix, const char* name) {
  char url_end[256];
  snprintf(url_end, sizeof url_end, "/%s\"", name);
  DIR* dir = opendir(folder);
  long bytes = -1;
  for (struct dirent* e = dir != NULL ? readdir(dir) : NULL; e != NULL && bytes < 0;
       e = readdir(dir)) {
    const size_t n = strlen(e->d_name);
    static const char kEnd[] = "_cache_info.txt";
    if (n <= strlen(prefix) || strncmp(e->d_name, prefix, strlen(prefix)) != 0) continue;
    const char after = e->d_name[strlen(prefix)];
    if ((after != '.' && after != '_') || n < sizeof kEnd ||
        strcmp(e->d_name + n - (sizeof kEnd - 1), kEnd) != 0) {
      continue;
    }
    char path[8192];
    snprintf(path, sizeof path, "%s/%s", folder, e->d_name);
    const char* text = peer_read_file(path);
    if (text == NULL || strstr(text, url_end) == NULL) continue;
    const char* at = strstr(text, "\"downloaded_size\":");
    if (at != NULL) bytes = strtol(at + strlen("\"downloaded_size\":"), NULL, 10);
  }
  if (dir != NULL) closedir(dir);
  return bytes;
}

/* How many files in `folder` are of the download `id` (named by the id
 * followed by '.' or '_'). */
static int files_of(const char* folder, const char* id) {
  DIR* dir = opendir(folder);
  int count = 0;
  const size_t n = strlen(id);
  for (struct dirent* e = dir != NULL ? readdir(dir) : NULL; e != NULL; e = readdir(dir)) {
    count += strncmp(e->d_name, id, n) == 0 && (e->d_name[n] == '.' || e->d_name[n] == '_');
  }
  if (dir != NULL) closedir(dir);
  return count;
}

/* The same for the download of row `row` (its id "vl_message[<row>]"), in
 * the media folder under `files`. */
static long recorded_bytes(const char* files, long long row, const char* name) {
  char folder[4096];
  snprintf(folder, sizeof folder, "%s/Velaro/file/download/file", files);
  char prefix[64];
  snprintf(prefix, sizeof prefix, "vl_message[%lld]", row);
  return record_bytes(folder, prefix, name);
}

/* Waits until the record of row `row`'s download of `name` holds `bytes`;
 * false when it does not within kWaitSeconds. */
static bool wait_recorded(const char* files, long long row, const char* name, long bytes) {
  for (long t = 0; t < kWaitSeconds * 1000L; ++t) {
    if (recorded_bytes(files, row, name) >= bytes) break;
    peer_pause_ms(1);
  }
  return recorded_bytes(files, row, name) == bytes;
}

/* Downloads the logged-in user's row `row`, whose file is `name`: told 0
 * with a path that holds the file server's bytes of `name`, stored in the
 * row. With `from` above 0, its first ranged request goes on from `from`;
 * with 0, no answer of it continues held bytes (none is a 206 from past the
 * first byte): the file comes whole. */
static void download_whole(VlimEngine* engine, const PeerArgs* args, const char* folder,
                           long long row, const char* name, long from, const char* who) {
  char before[8][64];
  const int asked_before = ranges_asked(folder, name, before, 8);
  static Answer answers[64];
  const int answered_before = answers_to(folder, name, answers, 64);
  Download d;
  start_download(engine, row, &d);
  const int code = download_result(&d, who);
  char server_file[4096];
  snprintf(server_file, sizeof server_file, "%s/%s", folder, name);
  if (code != 0) {
    fprintf(stderr, "download_logout_host: %s: told %d\n", who, code);
    fail("a download after the leftovers was not told 0");
    return;
  }
  const bool same = same_bytes(d.path, server_file);
  if (!same) {
    fprintf(stderr, "download_logout_host: %s: %s does not hold the bytes of %s\n", who, d.path,
            name);
    fail("a saved file is not the file server's");
  }
  char asked[8][64];
  const int count = ranges_asked(folder, name, asked, 8);
  char expected[64];
  snprintf(expected, sizeof expected, "bytes=%ld-%ld", from, kRangedBytes - 1);
  const int answered = answers_to(folder, name, answers, 64);
  if (from > 0 && (count <= asked_before || strcmp(asked[asked_before], expected) != 0)) {
    fprintf(stderr, "download_logout_host: %s: first range %s, not %s\n", who,
            count > asked_before ? asked[asked_before] : "none", expected);
    fail("a download did not ask from where it had to");
  }
  for (int i = answered_before; from == 0 && i < answered; ++i) {
    if (answers[i].status == 206 && strncmp(answers[i].range, "bytes=0-", 8) != 0) {
      fprintf(stderr, "download_logout_host: %s: went on with %s, answered 206\n", who,
              answers[i].range);
      fail("a download that had to come whole went on from held bytes");
    }
  }
  /* Going on from bytes it holds, only under the strong tag the server
   * gives for them. */
  const Answer* resumed = first_ranged(answers, answered, answered_before);
  if (from > 0 && !continued_under_tag(resumed)) {
    fprintf(stderr, "download_logout_host: %s: went on from %ld with If-Range %s, answered %d\n",
            who, from, resumed != NULL ? resumed->if_range : "none",
            resumed != NULL ? resumed->status : 0);
    fail("a download went on from its offset without the file's strong tag");
  }
  if (read_conversation(engine, args->peer)) {
    const Row* stored = row_of(row);
    if (stored == NULL || strstr(stored->content, d.path) == NULL) {
      fprintf(stderr, "download_logout_host: %s: row %lld holds %s\n", who, row,
              stored != NULL ? stored->content : "nothing");
      fail("a row does not hold the path its download was told");
    }
  }
  fprintf(stderr, "download_logout_host: %s: %d requests, first range %s, told 0, the file %s\n",
          who, answered - answered_before, count > asked_before ? asked[asked_before] : "none",
          same ? "byte-equal" : "not the server's");
}

/* Sends the user's two file messages (rows 1 and 3) of `names`. */
static bool send_ranged(VlimEngine* engine, const PeerArgs* args, const char* http,
                        const char* const* names, const char* user, long long* rows) {
  send_files(engine, args, http, names, 2, user, rows);
  if (rows[0] == 1 && rows[1] == 3) return true;
  fprintf(stderr, "download_logout_host: %s's file messages are rows %lld and %lld\n", user,
          rows[0], rows[1]);
  fail("a user's file messages are not rows 1 and 3");
  return false;
}

/* A's part: A's two downloads break off as `mode` says, and end. Needs B's
 * and A's rows sent. Returns with A logged out, or the engine destroyed. */
static void break_off_a(VlimEngine* engine, const char* mode, const char* folder,
                        const char* files) {
  const bool cut = strcmp(mode, "cut") == 0;
  static Download a[2];
  for (int i = 0; i < 2; ++i) {
    write_control(folder, cut ? "cut-" : "stall-", kRangedA[i], cut ? kCutAt : kStallAt);
    start_download(engine, i == 0 ? 1 : 3, &a[i]);
  }
  int expected = 34026;
  if (!cut) {
    /* Under way, every byte up to the stall on record: then paused, or the
     * engine destroyed. */
    for (int i = 0; i < 2; ++i) {
      if (!wait_recorded(files, i == 0 ? 1 : 3, kRangedA[i], kStallAt)) {
        fail("a download of A's did not get to 30 %");
      }
    }
    if (strcmp(mode, "paused") == 0) {
      expected = 33204;
      static atomic_int paused;
      for (int i = 0; i < 2; ++i) {
        vlim_engine_pause_download_media_message(engine, i == 0 ? 1 : 3, &paused, on_code);
      }
      if (!peer_wait_for(&paused, 2, kWaitSeconds)) fail("a pause was not told 0");
    } else {
      expected = 34400;
      if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
    }
  }
  for (int i = 0; i < 2; ++i) {
    const int code = download_result(&a[i], "A's first download");
    if (code != expected) {
      fprintf(stderr, "download_logout_host: A's download of row %d told %d, not %d\n",
              i == 0 ? 1 : 3, code, expected);
      fail("a download of A's that broke off was told another code");
    }
  }
  if (expected != 34400) log_out(engine);
}

/* What A's broken-off downloads left serves A alone, and stays A's: B's
 * download of its own row 1 asks from the first byte and saves B's file;
 * then A's of rows 1 and 3 go on from A's records and save A's files. */
static void check_leftovers(VlimEngine* engine, const PeerArgs* args, const char* folder,
                            const char* files) {
  const long a1 = recorded_bytes(files, 1, kRangedA[0]);
  const long a3 = recorded_bytes(files, 3, kRangedA[1]);
  fprintf(stderr, "download_logout_host: A's records hold %ld and %ld bytes\n", a1, a3);
  if (a1 <= 0 || a3 <= 0) fail("A's downloads recorded nothing to go on from");
  if (log_in(engine, kTokenB)) {
    download_whole(engine, args, folder, 1, kRangedB[0], 0, "B's row 1");
    log_out(engine);
  }
  if (log_in(engine, args->token)) {
    download_whole(engine, args, folder, 1, kRangedA[0], a1 > 0 ? a1 : 0, "A's row 1");
    download_whole(engine, args, folder, 3, kRangedA[1], a3 > 0 ? a3 : 0, "A's row 3");
    log_out(engine);
  }
}

/* The "paused", "cut" and "destroyed" modes: the first user's downloads of
 * rows 1 and 3 break off (paused, cut by the file server, under way at
 * destroy; the engine then built again, as the next process builds it),
 * then the second user downloads its row 1 and the first its row 3. */
static int run_leftovers(const char* mode, const PeerArgs* args, const char* http,
                         const char* folder, const char* store) {
  const bool encrypted = strcmp(store, "encrypted") == 0;
  char at[4096], files[4200];
  snprintf(at, sizeof at, "%s/download-leftovers-XXXXXX", args->tmp);
  if (mkdtemp(at) == NULL) return 1;
  snprintf(files, sizeof files, "%s/files", at);
  for (int i = 0; i < 2; ++i) {
    write_ranged_file(folder, kRangedA[i]);
    write_ranged_file(folder, kRangedB[i]);
  }
  const bool destroyed = strcmp(mode, "destroyed") == 0;
  /* Destroyed: A's part runs in a process of its own, which ends after it,
   * so that no thread of its engine outlives it. */
  const pid_t child = destroyed ? fork() : 0;
  if (child < 0) return 1;
  if (child == 0) {
    VlimEngine* engine =
        peer_build_engine_in("download-leftovers-host", args->navi, args->ca, at, files, encrypted);
    if (engine == NULL) {
      fprintf(stderr, "download_logout_host: no engine\n");
      return 1;
    }
    if (vlim_engine_set_message_received_listener(engine, NULL, on_received) != 0) {
      fail("the received listener was refused");
    }
    long long rows[2];
    bool sent = false;
    if (log_in(engine, kTokenB)) {
      sent = send_ranged(engine, args, http, kRangedB, kUserB, rows);
      log_out(engine);
    }
    if (sent && log_in(engine, args->token)) {
      if (send_ranged(engine, args, http, kRangedA, kUserA, rows)) {
        break_off_a(engine, mode, folder, files);
      } else {
        log_out(engine);
      }
    }
    if (destroyed) exit(atomic_load(&failures) == 0 ? 0 : 1);
    check_leftovers(engine, args, folder, files);
    if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
  } else {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("the process whose engine was destroyed failed");
    } else {
      VlimEngine* engine = peer_build_engine_in("download-leftovers-host", args->navi, args->ca, at,
                                                files, encrypted);
      if (engine == NULL) {
        fprintf(stderr, "download_logout_host: no engine\n");
        return 1;
      }
      check_leftovers(engine, args, folder, files);
      if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
    }
  }
  fprintf(stderr, "download_logout_host: %s, %s store: %s\n", mode, store,
          atomic_load(&failures) == 0 ? "every check held" : "a check failed");
  return atomic_load(&failures) == 0 ? 0 : 1;
}

/* The shared-folder modes: two engines in one process, A's and B's, both
 * logged in, in the default file folder ("./", a new working folder of the
 * process), each user's rows 1 and 3 file messages of kRangedBytes of bytes
 * of their own. */
#define kTogetherRounds 20
/* Where A's slower download and B's stop: some 27 % and 48 %. */
#define kSlowAt 819200L
#define kAheadAt 1433600L

/* The folder of the working folder's downloads. */
static const char* const kSharedFiles = ".";

/* Pauses the download of `row`, told 0, and waits for its result, told
 * 33204. */
static void pause_download(VlimEngine* engine, long long row, Download* d, const char* who) {
  static atomic_int paused;
  const int before = atomic_load(&paused);
  vlim_engine_pause_download_media_message(engine, row, &paused, on_code);
  if (!peer_wait_for(&paused, before + 1, kWaitSeconds)) fail("a pause was not told 0");
  const int code = download_result(d, who);
  if (code != 33204) {
    fprintf(stderr, "download_logout_host: %s: paused, told %d\n", who, code);
    fail("a paused download was not told 33204");
  }
}

/* "together": each round, A and B download their own row 1 at once; each is
 * told 0 with its own server file's bytes, and its saved file goes again
 * before the next round. */
static void run_together(VlimEngine* a, VlimEngine* b, const char* folder) {
  int own = 0;
  for (int round = 0; round < kTogetherRounds; ++round) {
    static Download da, db;
    start_download(a, 1, &da);
    start_download(b, 1, &db);
    const struct {
      Download* d;
      const char* name;
    } both[2] = {{&da, kRangedA[0]}, {&db, kRangedB[0]}};
    for (int i = 0; i < 2; ++i) {
      const char* who = i == 0 ? "A's row 1" : "B's row 1";
      const int code = download_result(both[i].d, who);
      char server_file[4096];
      snprintf(server_file, sizeof server_file, "%s/%s", folder, both[i].name);
      if (code != 0) {
        fprintf(stderr, "download_logout_host: round %d: %s told %d\n", round, who, code);
        fail("a download of one's own row beside another user's was not told 0");
      } else if (!same_bytes(both[i].d->path, server_file)) {
        fprintf(stderr, "download_logout_host: round %d: %s saved %s, not its server file\n", round,
                who, both[i].d->path);
        fail("a download told 0 saved other bytes than its own server file's");
      } else {
        ++own;
      }
      if (code == 0) unlink(both[i].d->path);
    }
  }
  fprintf(stderr,
          "download_logout_host: together: %d of %d downloads told 0 with their own bytes\n", own,
          2 * kTogetherRounds);
}

/* "overtaken": A's download of row 1 stops at kSlowAt, B's of its own row 1
 * overtakes it and stops at kAheadAt; B is paused, then A; A downloads
 * again, asking from kSlowAt, and B, asking from kAheadAt, each saving its
 * own bytes. */
static void run_overtaken(VlimEngine* a, VlimEngine* b, const PeerArgs* args, const char* folder) {
  static Download da, db;
  write_control(folder, "stall-", kRangedA[0], kSlowAt);
  start_download(a, 1, &da);
  if (!wait_recorded(kSharedFiles, 1, kRangedA[0], kSlowAt)) fail("A's download did not get on");
  write_control(folder, "stall-", kRangedB[0], kAheadAt);
  start_download(b, 1, &db);
  if (!wait_recorded(kSharedFiles, 1, kRangedB[0], kAheadAt)) fail("B's download did not get on");
  pause_download(b, 1, &db, "B's row 1");
  pause_download(a, 1, &da, "A's row 1");
  download_whole(a, args, folder, 1, kRangedA[0], kSlowAt, "A's row 1 again");
  download_whole(b, args, folder, 1, kRangedB[0], kAheadAt, "B's row 1 again");
}

/* "replaced": A's download of row 3 stops at kAheadAt and is paused; the
 * server's file is replaced by another of the same length; A's next
 * download is told 0 with the new file whole, going on from none of the
 * bytes it held. */
static void run_replaced(VlimEngine* a, const PeerArgs* args, const char* folder) {
  static Download da;
  write_control(folder, "stall-", kRangedA[1], kAheadAt);
  start_download(a, 3, &da);
  if (!wait_recorded(kSharedFiles, 3, kRangedA[1], kAheadAt)) fail("A's download did not get on");
  pause_download(a, 3, &da, "A's row 3");
  write_seeded_file(folder, kRangedA[1], "another file of the same length");
  download_whole(a, args, folder, 3, kRangedA[1], 0, "A's row 3 of the replaced file");
}

static int run_shared_folder(const char* mode, const PeerArgs* args, const char* http,
                             const char* folder, const char* store) {
  const bool encrypted = strcmp(store, "encrypted") == 0;
  char at[4096];
  snprintf(at, sizeof at, "%s/download-shared-XXXXXX", args->tmp);
  if (mkdtemp(at) == NULL || chdir(at) != 0) return 1;
  for (int i = 0; i < 2; ++i) {
    write_ranged_file(folder, kRangedA[i]);
    write_ranged_file(folder, kRangedB[i]);
  }
  VlimEngine* a = peer_build_engine("download-shared-a", args->navi, args->ca, at, encrypted);
  VlimEngine* b = peer_build_engine("download-shared-b", args->navi, args->ca, at, encrypted);
  if (a == NULL || b == NULL) {
    fprintf(stderr, "download_logout_host: no engine\n");
    return 1;
  }
  bool sent = false;
  if (vlim_engine_set_message_received_listener(a, NULL, on_received) != 0 ||
      vlim_engine_set_message_received_listener(b, NULL, on_received) != 0) {
    fail("the received listener was refused");
  } else if (log_in(b, kTokenB) && log_in(a, args->token)) {
    long long rows[2];
    sent = send_ranged(b, args, http, kRangedB, kUserB, rows) &&
           send_ranged(a, args, http, kRangedA, kUserA, rows);
  }
  if (sent && strcmp(mode, "together") == 0) run_together(a, b, folder);
  if (sent && strcmp(mode, "overtaken") == 0) run_overtaken(a, b, args, folder);
  if (sent && strcmp(mode, "replaced") == 0) run_replaced(a, args, folder);
  if (vlim_destroy_engine(a) != 0 || vlim_destroy_engine(b) != 0) fail("destroy failed");
  fprintf(stderr, "download_logout_host: %s, %s store: %s\n", mode, store,
          atomic_load(&failures) == 0 ? "every check held" : "a check failed");
  return atomic_load(&failures) == 0 ? 0 : 1;
}

/* The "deleted" mode: every way the host deletes a message's row ends its
 * download and leaves nothing of it, and nothing of another user's. */

/* The names of the files of the download `id` in `folder` (see files_of),
 * into `names` (at most `most`); how many. */
static int names_of(const char* folder, const char* id, char names[][512], int most) {
  DIR* dir = opendir(folder);
  int count = 0;
  const size_t n = strlen(id);
  for (struct dirent* e = dir != NULL ? readdir(dir) : NULL; e != NULL && count < most;
       e = readdir(dir)) {
    if (strncmp(e->d_name, id, n) == 0 && (e->d_name[n] == '.' || e->d_name[n] == '_')) {
      snprintf(names[count++], 512, "%s", e->d_name);
    }
  }
  if (dir != NULL) closedir(dir);
  return count;
}

static atomic_int deleted_calls;
static atomic_int deleted_code;

static void on_deleted(void* context, int32_t code) {
  (void)context;
  atomic_store(&deleted_code, code);
  atomic_fetch_add(&deleted_calls, 1);
}

/* How a case deletes the row. */
enum { kDeleteByIds, kDeleteHistory, kDeleteConversation, kDeleteTypes, kDeleteRemote };

typedef struct DeleteCase {
  const char* name;
  int how;
  bool running; /* the download still runs at the delete; else it is paused */
} DeleteCase;

/* Deletes A's row `row` (sent at `time`, uid `uid`) as `how` says; the
 * call's code, or -1. */
static int delete_row(VlimEngine* engine, const char* peer, int how, long long row, long long time,
                      const char* uid) {
  const int before = atomic_load(&deleted_calls);
  const int64_t ids[1] = {row};
  const int32_t types[1] = {1};
  VlimMessageBox* named = NULL;
  switch (how) {
    case kDeleteByIds:
      vlim_engine_delete_local_messages_by_ids(engine, ids, 1, NULL, on_deleted);
      break;
    case kDeleteHistory:
      vlim_engine_clean_local_history_messages(engine, 1, peer, NULL, time, NULL, on_deleted);
      break;
    case kDeleteConversation:
      vlim_engine_delete_local_messages(engine, 1, peer, NULL, NULL, on_deleted);
      break;
    case kDeleteTypes:
      vlim_engine_clear_local_conversations(engine, types, 1, NULL, on_deleted);
      break;
    default:
      named = vlim_malloc_message_box();
      named->conv_type = 1;
      named->target_id = (char*)peer;
      named->object_name = "VL:FileMsg";
      named->content = "{\"name\":\"report.pdf\"}";
      named->message_uid = (char*)uid;
      named->sent_time = time;
      named->direction = 1;
      vlim_engine_delete_remote_messages(engine, 1, peer, NULL, named, 1, true, NULL, on_deleted);
      vlim_free_message_box(named);
      break;
  }
  if (!peer_wait_for(&deleted_calls, before + 1, kWaitSeconds)) return -1;
  return atomic_load(&deleted_code);
}

/* One case: A, in a session of its own, sends a ranged file message, whose
 * download stops at 30 % (paused, or still under way), and deletes its row.
 * Told 0, and the download, had it not ended, told 33200 once: no file of
 * A's download of the row is left (its parts, its record, its lock), and
 * `kept` (`kept_count` names: B's download of its row of the same number,
 * when there is one) still is. */
static void run_delete_case(VlimEngine* engine, const PeerArgs* args, const char* http,
                            const char* folder, const char* files, const DeleteCase* c, int index,
                            char kept[][512], int kept_count, long long kept_row) {
  char name[64];
  snprintf(name, sizeof name, "ranged-deleted-%d.pdf", index);
  write_ranged_file(folder, name);
  if (!log_in(engine, args->token)) return;
  const char* names[1] = {name};
  long long row = -1;
  send_files(engine, args, http, names, 1, NULL, &row);
  const long long time = sent_time;
  char uid[128];
  snprintf(uid, sizeof uid, "%s", sent_uid);
  char media[4200], id[64];
  snprintf(media, sizeof media, "%s/Velaro/file/download/file", files);
  snprintf(id, sizeof id, "vl_message[%lld]", row);
  static Download d;
  if (row > 0) {
    write_control(folder, "stall-", name, kStallAt);
    start_download(engine, row, &d);
    if (!wait_recorded(files, row, name, kStallAt)) fail("a download to delete did not get on");
    if (!c->running) pause_download(engine, row, &d, c->name);
  }
  char left_before[16][512];
  const int before = names_of(media, id, left_before, 16);
  const int code = row > 0 ? delete_row(engine, args->peer, c->how, row, time, uid) : -1;
  if (code != 0) {
    fprintf(stderr, "download_logout_host: %s: the delete was told %d\n", c->name, code);
    fail("a delete of a row with a download was not told 0");
  }
  if (c->running) {
    const int ended = download_result(&d, c->name);
    if (ended != 33200) {
      fprintf(stderr, "download_logout_host: %s: the running download was told %d\n", c->name,
              ended);
      fail("a download whose row was deleted was not told 33200");
    }
  }
  char left[16][512];
  const int count = names_of(media, id, left, 16);
  int others = 0;
  for (int i = 0; i < count; ++i) {
    bool theirs = false;
    for (int k = 0; row == kept_row && k < kept_count; ++k) theirs |= strcmp(left[i], kept[k]) == 0;
    if (theirs) {
      ++others;
    } else {
      fprintf(stderr, "download_logout_host: %s: %s is left\n", c->name, left[i]);
    }
  }
  const int kept_here = row == kept_row ? kept_count : 0;
  fprintf(stderr,
          "download_logout_host: %s: row %lld, %d files of its id before the delete, told %d; "
          "%d of A's left, %d of %d of another user's kept\n",
          c->name, row, before, code, count - others, others, kept_here);
  if (count - others != 0) fail("a deleted row's download left files");
  if (others != kept_here) fail("a delete removed another user's download files");
  /* Nothing comes after the end: the callback came once. */
  peer_pause_ms(100);
  if (row > 0 && atomic_load(&d.calls) != 1) fail("a download callback came twice");
  log_out(engine);
}

static int run_deleted(const PeerArgs* args, const char* http, const char* folder,
                       const char* store) {
  char at[4096], files[4200];
  snprintf(at, sizeof at, "%s/download-deleted-XXXXXX", args->tmp);
  if (mkdtemp(at) == NULL) return 1;
  snprintf(files, sizeof files, "%s/files", at);
  VlimEngine* engine = peer_build_engine_in("download-deleted-host", args->navi, args->ca, at,
                                            files, strcmp(store, "encrypted") == 0);
  if (engine == NULL) {
    fprintf(stderr, "download_logout_host: no engine\n");
    return 1;
  }
  if (vlim_engine_set_message_received_listener(engine, NULL, on_received) != 0) {
    fail("the received listener was refused");
  }
  /* B's row 1: its download paused at 30 %, its files named by B. */
  char media[4200];
  snprintf(media, sizeof media, "%s/Velaro/file/download/file", files);
  static char kept[16][512];
  int kept_count = 0;
  long long b_row = -1;
  write_ranged_file(folder, kRangedB[0]);
  if (log_in(engine, kTokenB)) {
    send_files(engine, args, http, kRangedB, 1, kUserB, &b_row);
    static Download d;
    write_control(folder, "stall-", kRangedB[0], kStallAt);
    start_download(engine, b_row, &d);
    if (!wait_recorded(files, b_row, kRangedB[0], kStallAt)) fail("B's download did not get on");
    pause_download(engine, b_row, &d, "B's row 1");
    char id[64];
    snprintf(id, sizeof id, "vl_message[%lld]", b_row);
    kept_count = names_of(media, id, kept, 16);
    log_out(engine);
  }
  if (kept_count == 0) fail("B's paused download kept nothing");
  static const DeleteCase kCases[] = {
      {"by ids, paused", kDeleteByIds, false},
      {"by conversation, paused", kDeleteConversation, false},
      {"by conversation, running", kDeleteConversation, true},
      {"history up to its time, paused", kDeleteHistory, false},
      {"conversations of its type, paused", kDeleteTypes, false},
      {"remote, with the stored copy, paused", kDeleteRemote, false},
  };
  for (int i = 0; i < (int)(sizeof kCases / sizeof kCases[0]); ++i) {
    run_delete_case(engine, args, http, folder, files, &kCases[i], i, kept, kept_count, b_row);
  }
  /* B's download goes on from what its pause kept. */
  if (log_in(engine, kTokenB)) {
    download_whole(engine, args, folder, b_row, kRangedB[0], kStallAt, "B's row 1 after A's");
    log_out(engine);
  }
  if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
  fprintf(stderr, "download_logout_host: deleted, %s store: %s\n", store,
          atomic_load(&failures) == 0 ? "every check held" : "a check failed");
  return atomic_load(&failures) == 0 ? 0 : 1;
}

/* The by-URL modes: files by URL (vlim_engine_download_file_with_progress,
 * then the same unique id again) from a file server that names its file
 * as the case says ("tags-<name>", see peer_servers.cpp). */

static void on_url_progress(void* context, const char* unique_id, int32_t progress) {
  (void)unique_id;
  Download* d = context;
  int seen = atomic_load(&d->progress);
  while (progress > seen && !atomic_compare_exchange_weak(&d->progress, &seen, progress)) {
  }
}

/* Starts the download of `url` as `file_name`: under a new unique id, into
 * `id` (the host's, freed with vlim_free_char), when `*id` is null, else
 * under `*id`. */
static void start_url_download(VlimEngine* engine, const char* url, const char* file_name,
                               char** id, Download* d) {
  atomic_store(&d->calls, 0);
  atomic_store(&d->code, -1);
  atomic_store(&d->progress, 0);
  d->path[0] = '\0';
  if (*id == NULL) {
    vlim_engine_download_file_with_progress(engine, url, file_name, id, d, on_ranged_done,
                                            on_url_progress);
  } else {
    vlim_engine_download_file_with_unique_id(engine, *id, url, file_name, d, on_ranged_done,
                                             on_url_progress);
  }
}

/* How many of the bytes of the file at `path` are those of the file `seed`
 * seeds at the same place (some 1 in 256 match by chance), and its size. */
static long bytes_like(const char* path, const char* seed, long* size) {
  FILE* file = fopen(path, "rb");
  *size = 0;
  if (file == NULL) return 0;
  uint32_t x = seed_of(seed);
  static unsigned char got[65536], want[65536];
  long like = 0;
  for (size_t n; (n = fread(got, 1, sizeof got, file)) > 0;) {
    seeded_block(&x, want, (long)n);
    for (size_t i = 0; i < n; ++i) like += got[i] == want[i];
    *size += (long)n;
  }
  fclose(file);
  return like;
}

/* Writes other bytes (of `seed`) of the same length under `name`, its
 * modification time set back to the old file's, as cp -p and rsync -t
 * keep it: the server gives the same Last-Modified date. */
static void replace_keeping_date(const char* folder, const char* name, const char* seed) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  struct stat before;
  if (stat(path, &before) != 0) {
    fail("cannot read the date of a file of the file server");
    return;
  }
  write_seeded_file(folder, name, seed);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (utimensat(AT_FDCWD, path, times, 0) != 0) fail("cannot set a file's date back");
}

/* One case of the "url-paused" mode: how the server names the file, and
 * whether it replaces the file while the download is paused. */
typedef struct UrlCase {
  const char* tags;
  bool replaced;
} UrlCase;

/* A download by URL stopped at kStallAt (every answer stalls there until
 * the host lifts it, also one that fetches the file whole), every byte up
 * to there on record when the engine keeps one, paused (told 33204); the
 * file replaced or not; the same unique id downloaded again: told 0 with
 * the server's file as it is now, byte for byte, leaving no file of its
 * own. Without a strong tag the pause keeps nothing to go on from. Replaced,
 * nothing of it is asked from past the first byte; not replaced, it goes on
 * from the offset on record under the file's strong tag. */
static void run_url_paused_case(VlimEngine* engine, const char* http, const char* folder,
                                const char* files, const UrlCase* c) {
  char name[128], url[4096], tags[160], records[4200];
  snprintf(name, sizeof name, "ranged-url-%s%s.bin", c->tags, c->replaced ? "-replaced" : "");
  snprintf(url, sizeof url, "%s%s", http, name);
  snprintf(tags, sizeof tags, "tags-%s", name);
  snprintf(records, sizeof records, "%s/Velaro/file/download/other", files);
  write_ranged_file(folder, name);
  FILE* tag_file = open_server_file(folder, tags, "cannot write a file server control");
  if (tag_file != NULL) {
    fputs(c->tags, tag_file);
    fclose(tag_file);
  }
  char stall[200];
  snprintf(stall, sizeof stall, "stall-%s", name);
  FILE* control = open_server_file(folder, stall, "cannot write a file server control");
  if (control != NULL) {
    fprintf(control, "%ld every", kStallAt);
    fclose(control);
  }
  static Download d;
  char* id = NULL;
  start_url_download(engine, url, name, &id, &d);
  if (id == NULL) {
    fail("a download by URL did not start");
    return;
  }
  const int at = (int)(kStallAt * 100 / kRangedBytes);
  if (!peer_wait_for(&d.progress, at, kWaitSeconds)) fail("a download by URL did not get on");
  /* A record kept to go on from holds every byte up to the stall. */
  for (long t = 0; t < kWaitSeconds * 1000L && record_bytes(records, id, name) >= 0 &&
                   record_bytes(records, id, name) < kStallAt;
       ++t) {
    peer_pause_ms(1);
  }
  const long recorded = record_bytes(records, id, name);
  remove_server_file(folder, stall);
  static atomic_int paused;
  const int before_pause = atomic_load(&paused);
  vlim_engine_pause_download_file(engine, id, &paused, on_code);
  if (!peer_wait_for(&paused, before_pause + 1, kWaitSeconds)) fail("a pause was not told 0");
  const int paused_code = download_result(&d, name);
  if (paused_code != 33204) {
    fprintf(stderr, "download_logout_host: %s: paused, told %d\n", name, paused_code);
    fail("a paused download by URL was not told 33204");
  }
  /* Without a strong tag nothing proves held bytes the file's later on. */
  const int kept = files_of(records, id);
  if (strcmp(c->tags, "strong") != 0 && kept != 0) {
    fprintf(stderr, "download_logout_host: %s: paused, %d files kept to go on from\n", name, kept);
    fail("a paused download from a server without a strong tag kept bytes to go on from");
  }
  static const char kOther[] = "other bytes of the same length";
  if (c->replaced) replace_keeping_date(folder, name, kOther);

  static Answer answers[64];
  const int before = answers_to(folder, name, answers, 64);
  start_url_download(engine, url, name, &id, &d);
  const int code = download_result(&d, name);
  const int count = answers_to(folder, name, answers, 64);
  const Answer* ranged = first_ranged(answers, count, before);
  long size = 0, old_bytes = 0, new_bytes = 0;
  if (code == 0) {
    old_bytes = bytes_like(d.path, name, &size);
    new_bytes = c->replaced ? bytes_like(d.path, kOther, &size) : old_bytes;
  }
  fprintf(stderr,
          "download_logout_host: url-paused, %s%s: paused with %ld bytes on record; again told "
          "%d, first range %s (If-Range %s, answered %d), the file %ld bytes: %ld of the first "
          "file, %ld of the file now served\n",
          c->tags, c->replaced ? ", replaced under the same date" : "", recorded, code,
          ranged != NULL ? ranged->range : "none", ranged != NULL ? ranged->if_range : "-",
          ranged != NULL ? ranged->status : 0, size, old_bytes, new_bytes);
  if (code != 0) {
    fail("a download by URL after a pause was not told 0");
  } else if (size != kRangedBytes || new_bytes != kRangedBytes) {
    fail("a download by URL told 0 saved other bytes than the server's file as it is now");
  }
  if (c->replaced) {
    for (int i = before; i < count; ++i) {
      if (strcmp(answers[i].range, "-") != 0 && strncmp(answers[i].range, "bytes=0-", 8) != 0) {
        fail("a download of a replaced file asked for bytes past the first");
      }
    }
  } else {
    char expected[64];
    snprintf(expected, sizeof expected, "bytes=%ld-%ld", kStallAt, kRangedBytes - 1);
    if (ranged == NULL || strcmp(ranged->range, expected) != 0 || !continued_under_tag(ranged)) {
      fail("a download by URL did not go on from its offset under the file's strong tag");
    }
  }
  if (code == 0) unlink(d.path);
  if (files_of(records, id) != 0) fail("a download by URL told its end left files of its own");
  vlim_free_char(id);
}

/* "url-paused": the cases of run_url_paused_case. "url-per-answer": a plain
 * download by URL from a server whose strong tag of the same bytes differs
 * at every answer (back ends behind one name): told 0 with the file. */
static int run_by_url(const char* mode, const PeerArgs* args, const char* http, const char* folder,
                      const char* store) {
  char at[4096], files[4200];
  snprintf(at, sizeof at, "%s/download-url-XXXXXX", args->tmp);
  if (mkdtemp(at) == NULL) return 1;
  snprintf(files, sizeof files, "%s/files", at);
  VlimEngine* engine = peer_build_engine_in("download-url-host", args->navi, args->ca, at, files,
                                            strcmp(store, "encrypted") == 0);
  if (engine == NULL) {
    fprintf(stderr, "download_logout_host: no engine\n");
    return 1;
  }
  /* A file by URL is no user's, but is fetched only while connected. */
  if (log_in(engine, args->token)) {
    if (strcmp(mode, "url-paused") == 0) {
      static const UrlCase kCases[] = {
          {"weak", true}, {"date", true}, {"none", true}, {"strong", false}};
      for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
        run_url_paused_case(engine, http, folder, files, &kCases[i]);
      }
    } else {
      static const char kName[] = "ranged-url-per-answer.bin";
      write_ranged_file(folder, kName);
      FILE* tags = open_server_file(folder, "tags-ranged-url-per-answer.bin",
                                    "cannot write a file server control");
      if (tags != NULL) {
        fputs("per-answer", tags);
        fclose(tags);
      }
      char url[4096];
      snprintf(url, sizeof url, "%s%s", http, kName);
      static Download d;
      char* id = NULL;
      start_url_download(engine, url, kName, &id, &d);
      const int code = download_result(&d, kName);
      static Answer answers[64];
      const int count = answers_to(folder, kName, answers, 64);
      long size = 0;
      const long like = code == 0 ? bytes_like(d.path, kName, &size) : 0;
      fprintf(stderr,
              "download_logout_host: url-per-answer: told %d after %d answers, the file %ld "
              "bytes, %ld of them the server's\n",
              code, count, size, like);
      if (code != 0 || size != kRangedBytes || like != kRangedBytes) {
        fail("a download from back ends that tag the same bytes apart was not told 0 with them");
      }
      if (code == 0) unlink(d.path);
      char records[4200];
      snprintf(records, sizeof records, "%s/Velaro/file/download/other", files);
      if (id != NULL && files_of(records, id) != 0) {
        fail("a download by URL told its end left files of its own");
      }
      vlim_free_char(id);
    }
    log_out(engine);
  }
  if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
  fprintf(stderr, "download_logout_host: %s, %s store: %s\n", mode, store,
          atomic_load(&failures) == 0 ? "every check held" : "a check failed");
  return atomic_load(&failures) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  const char* mode = getenv("EXIT_HOST_MODE");
  const char* store = getenv("EXIT_HOST_STORE");
  static const char* const kModes[] = {"downloads",      "paused",    "cut",      "destroyed",
                                       "together",       "overtaken", "replaced", "url-paused",
                                       "url-per-answer", "deleted"};
  bool known = false;
  for (size_t i = 0; mode != NULL && i < sizeof kModes / sizeof kModes[0]; ++i) {
    known = known || strcmp(mode, kModes[i]) == 0;
  }
  if (!known) {
    fprintf(stderr, "download_logout_host: unknown mode '%s'\n", mode != NULL ? mode : "");
    return 2;
  }
  if (store == NULL || (strcmp(store, "encrypted") != 0 && strcmp(store, "plain") != 0)) {
    fprintf(stderr, "download_logout_host: EXIT_HOST_STORE is neither encrypted nor plain\n");
    return 2;
  }
  PeerArgs args;
  if (!peer_read_args(argc, argv, "download_logout_host", &args)) return 2;
  const char* http = peer_arg(argc, argv, "http=");
  if (http == NULL) {
    fprintf(stderr, "download_logout_host: http= is needed\n");
    return 2;
  }
  if (!peer_in_own_folder(args.tmp)) {
    fprintf(stderr, "download_logout_host: the working folder is not the run's own (%s)\n",
            args.tmp);
    return 1;
  }
  char folder[4096];
  peer_servers_folder(args.ca, folder, sizeof folder);
  if (strcmp(mode, "downloads") == 0) return run_logout_rounds(&args, http, folder, store);
  if (strcmp(mode, "together") == 0 || strcmp(mode, "overtaken") == 0 ||
      strcmp(mode, "replaced") == 0) {
    return run_shared_folder(mode, &args, http, folder, store);
  }
  if (strncmp(mode, "url-", 4) == 0) return run_by_url(mode, &args, http, folder, store);
  if (strcmp(mode, "deleted") == 0) return run_deleted(&args, http, folder, store);
  return run_leftovers(mode, &args, http, folder, store);
}
