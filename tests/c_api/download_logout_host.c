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
 * Each user's sends go to $TMPDIR/<user>/told-sent for the store check that
 * follows the run. Prints a line a round and one that sums the run up, on
 * standard error. Exits 0 when every check held. */
#define _XOPEN_SOURCE 700

#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
 * uploaded file once it is sent; its row, told to <tmp>/<user>/told-sent,
 * or -1. */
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
  if (!peer_tell(tmp, user, "told-sent", line)) fail("cannot write what a user was told");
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

static void write_server_file(const char* folder, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  FILE* file = fopen(path, "w");
  if (file == NULL) {
    fail("cannot release a held download");
    return;
  }
  fclose(file);
}

static void remove_server_file(const char* folder, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  unlink(path);
}

int main(int argc, char** argv) {
  const char* mode = getenv("EXIT_HOST_MODE");
  const char* store = getenv("EXIT_HOST_STORE");
  if (mode == NULL || strcmp(mode, "downloads") != 0) {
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
  char folder[4096];
  peer_servers_folder(args.ca, folder, sizeof folder);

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
