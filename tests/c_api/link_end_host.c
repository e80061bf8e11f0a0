/* A C11 host whose user logs out while the server holds sends it has not
 * answered yet, with its store encrypted as a real host has it:
 *
 *   EXIT_HOST_MODE=<mode> link_end_host navi=<URL> ca=<file> token=<token>
 *     peer=<user id>
 *
 * Each of kRounds rounds: user A ("demo-user") sends 10 texts, each told
 * 0; the servers stop (SIGSTOP, as a server that stops answering for a
 * while: their process id is in "pid" beside the certificate file); A sends
 * 20 more, which go out on the link unanswered, and disconnects (NoPush);
 * at once, by the mode,
 *   other-user        the second user ("demo-other") connects,
 *   same-user         A connects again,
 *   disconnect-again  the host disconnects a second time (0 to 20 ms later);
 * the servers resume 0.5 to 3 s later. In queued-texts, kQueuedRounds
 * rounds: A sends 10 texts, each told 0; the servers stop; A sends 64
 * more without waiting for any of them and disconnects 0 to 20 ms later,
 * while most still wait for their turn; the servers resume 1 s later and A
 * connects again: each of the 64 is told once, 0 or 30001 as above, and
 * each told 30001 carries its row, FAILED; the conversation holds every
 * text of the round, sent or failed. From the second round on, a text of
 * the round before that was told 30001 is sent again after the 64, with
 * new content, as the last of the queue: told once, 0 or 30001 with its
 * row's id and the new content, and its row, read back, holds the new
 * content with the status told (the edit is never lost to the logout).
 * Neither of those may end A's link
 * before its own end: every send is told once, 0 when the servers took it
 * (their record "publishes", beside the certificate file, holds it once, as
 * A's) and 30001 only when they did not; a connect ends 0, a disconnect 0.
 * What A was told goes to $TMPDIR/demo-user/: told-sent (each row id and
 * uid), told-failed (each row id), for the store check that follows the
 * run. Prints each connect's time from its call and from the resume. Exits
 * 0 when every step went so. */
#define _XOPEN_SOURCE 700

#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "peer_args.h"
#include "vlim.h"

#define kRounds 8
#define kAnswered 10
#define kHeld 20
#define kSends (kAnswered + kHeld)
/* queued-texts: its rounds and the texts each sends to the stopped servers. */
#define kQueuedRounds 3
#define kQueued 64
#define kMaxSends (kAnswered + kQueued)
#define kWaitSeconds 60

static const char* const kUser = "demo-user";
static const char* const kOtherToken = "demo-other-token";

typedef enum Mode { kOtherUser, kSameUser, kDisconnectAgain, kQueuedTexts } Mode;

/* One send: what it was told. */
typedef struct Sent {
  atomic_int results;
  atomic_int saved;
  atomic_int code;
  long long row;
  int status;
  char uid[128];
  char content[256];
} Sent;

static Sent sent[kRounds][kMaxSends];
/* queued-texts: the text of the round before each round sends again, its
 * index there (-1: none), and what that send was told. */
static int resent_of[kQueuedRounds];
static Sent resent[kQueuedRounds];
static atomic_int failures;
static atomic_int connect_code = -1;
static atomic_int disconnects;
static pid_t servers;

static void fail(const char* why) {
  fprintf(stderr, "link_end_host: %s\n", why);
  atomic_fetch_add(&failures, 1);
}

static void on_connect(void* context, int32_t code, const char* user_id) {
  (void)context, (void)user_id;
  atomic_store(&connect_code, code);
}

static void on_disconnected(void* context, int32_t code) {
  (void)context;
  if (code != 0) fail("a disconnect failed");
  atomic_fetch_add(&disconnects, 1);
}

static void on_saved(void* context, const VlimMessageBox* message) {
  (void)message;
  atomic_fetch_add(&((Sent*)context)->saved, 1);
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
  atomic_fetch_add(&s->results, 1);
}

static void start_connect(VlimEngine* engine, const char* token) {
  atomic_store(&connect_code, -1);
  vlim_engine_connect(engine, token, kWaitSeconds, NULL, on_connect);
}

/* Waits for the connect started last; its time in ms, or -1 when it failed. */
static double end_connect(double since) {
  for (long i = 0; atomic_load(&connect_code) < 0 && i < kWaitSeconds * 1000L; ++i)
    peer_pause_ms(1);
  if (atomic_load(&connect_code) == 0) return peer_now_ms() - since;
  fprintf(stderr, "link_end_host: connect ended with %d\n", atomic_load(&connect_code));
  fail("a connect failed");
  return -1;
}

static void start_disconnect(VlimEngine* engine) {
  vlim_engine_disconnect(engine, VlimDisconnectMode_NoPush, NULL, on_disconnected);
}

/* Sends `content` as a text to `peer`: a new message when `row` is 0, else
 * the stored message `row` again. */
static void send_content(VlimEngine* engine, const char* peer, const char* content, long long row,
                         Sent* s) {
  VlimMessageBox* text = vlim_malloc_message_box();
  text->conv_type = 1;
  text->target_id = (char*)peer;
  text->object_name = "VL:TxtMsg";
  text->content = (char*)content;
  text->message_id = row;
  vlim_engine_send_message(engine, text, NULL, s, on_result, on_saved);
  vlim_free_message_box(text);
}

static void send_text(VlimEngine* engine, const char* peer, int round, int i) {
  char content[128];
  snprintf(content, sizeof content, "{\"content\":\"r%d t%d\"}", round, i);
  send_content(engine, peer, content, 0, &sent[round][i]);
}

/* The words of the new content of the text `round` sends again, between
 * quotes, and that content. */
static void edited_words(int round, char* out, size_t size) {
  snprintf(out, size, "\"edited in round %d\"", round);
}
static void edited_content(int round, char* out, size_t size) {
  char words[64];
  edited_words(round, words, sizeof words);
  snprintf(out, size, "{\"content\":%s}", words);
}

static void signal_servers(int sig) {
  if (kill(servers, sig) != 0) fail("cannot signal the servers");
}

/* Reads the servers' process id from "pid" in `folder`. */
static int read_servers(const char* folder) {
  char path[4096];
  snprintf(path, sizeof path, "%s/pid", folder);
  FILE* file = fopen(path, "r");
  long pid = 0;
  const int read = file != NULL && fscanf(file, "%ld", &pid) == 1;
  if (file != NULL) fclose(file);
  servers = (pid_t)pid;
  return read && pid > 1;
}

/* Appends `line` to $TMPDIR/demo-user/<name>. */
static void tell(const char* tmp, const char* name, const char* line) {
  if (!peer_tell(tmp, kUser, name, line)) fail("cannot write what the user was told");
}

/* How often the servers' record holds `needle` in a text of A's. */
static int times_holding(const char* publishes, const char* needle) {
  const size_t user_len = strlen(kUser);
  int found = 0;
  for (const char* line = publishes; *line != '\0';) {
    const char* end = strchr(line, '\n');
    const size_t len = end != NULL ? (size_t)(end - line) : strlen(line);
    const char* at = strstr(line, needle);
    if (at != NULL && (size_t)(at - line) < len) {
      if (strncmp(line, kUser, user_len) != 0 || line[user_len] != ' ') {
        fail("the servers took a text of A's as another user's");
      }
      ++found;
    }
    line += len + (end != NULL);
  }
  return found;
}

/* How often the servers' record holds A's text `round`/`i`. */
static int times_taken(const char* publishes, int round, int i) {
  char needle[64];
  snprintf(needle, sizeof needle, "\"r%d t%d\"", round, i);
  return times_holding(publishes, needle);
}

/* One send told once: 0 and taken once by the servers, or 30001 and not
 * taken, with its row when `failed_rows`; written for the store check
 * unless `kept` is 0 (a text sent again later, whose row the later send
 * tells). 1 when it was told 30001. */
static int check_one(const Sent* s, int taken, const char* tmp, int round, int i, int failed_rows,
                     int kept) {
  const int code = atomic_load(&s->code);
  char line[256];
  if (atomic_load(&s->results) != 1) {
    fprintf(stderr, "link_end_host: round %d text %d told %d times\n", round, i,
            atomic_load(&s->results));
    fail("a send was not told exactly once");
  } else if (code == 0 && taken == 1) {
    snprintf(line, sizeof line, "%lld %s\n", s->row, s->uid);
    if (kept) tell(tmp, "told-sent", line);
  } else if (code == 30001 && taken == 0) {
    if (failed_rows && s->row < 1) {
      fprintf(stderr, "link_end_host: round %d text %d told 30001 without its row\n", round, i);
      fail("a send the logout ended was told without its row");
    }
    snprintf(line, sizeof line, "%lld\n", s->row);
    if (kept) tell(tmp, "told-failed", line);
    return 1;
  } else {
    fprintf(stderr, "link_end_host: round %d text %d told %d, taken %d times\n", round, i, code,
            taken);
    fail("a send was told other than what the servers did with it");
  }
  return 0;
}

/* Every send of `rounds` rounds of `sends` checked as above, and each text
 * sent again (queued-texts): told with its row and its new content. */
static void check_sends(const char* folder, const char* tmp, int rounds, int sends,
                        int failed_rows) {
  char path[4096];
  snprintf(path, sizeof path, "%s/publishes", folder);
  const char* publishes = peer_read_file(path);
  if (publishes == NULL) {
    fail("the servers kept no record of what they took");
    return;
  }
  int told_failed = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < sends; ++i) {
      const int sent_again = failed_rows && round + 1 < rounds && resent_of[round + 1] == i;
      told_failed += check_one(&sent[round][i], times_taken(publishes, round, i), tmp, round, i,
                               failed_rows, !sent_again);
    }
    if (!failed_rows || resent_of[round] < 0) continue;
    const Sent* again = &resent[round];
    char words[64];
    edited_words(round, words, sizeof words);
    (void)check_one(again, times_holding(publishes, words), tmp, round, -1, 1, 1);
    if (again->row != sent[round - 1][resent_of[round]].row ||
        strstr(again->content, words) == NULL ||
        again->status != (atomic_load(&again->code) == 0 ? 30 : 20)) {
      fprintf(stderr, "link_end_host: round %d: the text sent again was told row %lld (%d) %s\n",
              round, again->row, again->status, again->content);
      fail("a text sent again was told other than its row with its new content");
    }
  }
  printf("told 30001 and not taken: %d of %d\n", told_failed, rounds * sends);
}

/* What a history call found: how many of the texts of round `round`. */
typedef struct History {
  int round;
  atomic_int calls;
  atomic_int code;
  atomic_int texts;
} History;

static void on_history(void* context, int32_t code, const VlimMessageBox* messages, int32_t count) {
  History* h = context;
  char needle[32];
  snprintf(needle, sizeof needle, "\"r%d t", h->round);
  int texts = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (messages[i].content != NULL && strstr(messages[i].content, needle) != NULL) ++texts;
  }
  atomic_store(&h->texts, texts);
  atomic_store(&h->code, code);
  atomic_fetch_add(&h->calls, 1);
}

/* How many texts of `round` the conversation holds; -1 when the call
 * failed. */
static int texts_held(VlimEngine* engine, const char* peer, int round) {
  static History history;
  history.round = round;
  atomic_store(&history.calls, 0);
  const char* const kinds[] = {"VL:TxtMsg"};
  vlim_engine_get_local_history_messages_by_time(engine, 1, peer, "", kinds, 1, 0, kMaxSends * 2, 0,
                                                 &history, on_history);
  if (!peer_wait_for(&history.calls, 1, kWaitSeconds) || atomic_load(&history.code) != 0) {
    return -1;
  }
  return atomic_load(&history.texts);
}

/* The text round `round` sent again, read back from its row: it holds the
 * new content, with the status its send was told. */
static void check_sent_again(VlimEngine* engine, int round) {
  const Sent* again = &resent[round];
  static PeerReadBack read;
  char words[64];
  edited_words(round, words, sizeof words);
  const int status = atomic_load(&again->code) == 0 ? 30 : 20;
  if (!peer_read_message(engine, again->row, kWaitSeconds, &read)) {
    fail("the row of a text sent again could not be read");
  } else if (strstr(read.content, words) == NULL || read.status != status) {
    fprintf(stderr, "link_end_host: round %d: row %lld told %d, holds %d %s\n", round, again->row,
            atomic_load(&again->code), read.status, read.content);
    fail("the row of a text sent again does not hold what its send was told");
  }
}

/* queued-texts: the rounds described at the top; A stays connected. */
static void queued_texts(VlimEngine* engine, const PeerArgs* args, unsigned* seed) {
  for (int round = 0; round < kQueuedRounds; ++round) resent_of[round] = -1;
  for (int round = 0; round < kQueuedRounds && atomic_load(&failures) == 0; ++round) {
    for (int i = 0; i < kAnswered; ++i) send_text(engine, args->peer, round, i);
    for (int i = 0; i < kAnswered; ++i) {
      if (!peer_wait_for(&sent[round][i].results, 1, kWaitSeconds)) fail("a text was not told");
      if (atomic_load(&sent[round][i].code) != 0) fail("a text before the stop was not sent");
    }
    signal_servers(SIGSTOP);
    for (int i = kAnswered; i < kMaxSends; ++i) send_text(engine, args->peer, round, i);
    /* The last of the queue: a text of the round before told 30001, again. */
    for (int i = kAnswered; round > 0 && i < kMaxSends && resent_of[round] < 0; ++i) {
      const Sent* earlier = &sent[round - 1][i];
      if (atomic_load(&earlier->code) == 30001 && earlier->row >= 1) resent_of[round] = i;
    }
    if (resent_of[round] >= 0) {
      char edited[128];
      edited_content(round, edited, sizeof edited);
      send_content(engine, args->peer, edited, sent[round - 1][resent_of[round]].row,
                   &resent[round]);
    }
    peer_pause_ms(rand_r(seed) % 21);
    const int before = atomic_load(&disconnects);
    start_disconnect(engine);
    peer_pause_ms(1000);
    signal_servers(SIGCONT);
    if (!peer_wait_for(&disconnects, before + 1, kWaitSeconds)) fail("a disconnect did not end");
    if (resent_of[round] >= 0 && !peer_wait_for(&resent[round].results, 1, kWaitSeconds)) {
      fail("the text sent again was not told");
    }
    int told_failed = 0;
    for (int i = kAnswered; i < kMaxSends; ++i) {
      if (!peer_wait_for(&sent[round][i].results, 1, kWaitSeconds)) {
        fail("a queued text was not told");
      } else if (atomic_load(&sent[round][i].code) == 30001) {
        ++told_failed;
      }
    }
    const double asked = peer_now_ms();
    start_connect(engine, args->token);
    const double took = end_connect(asked);
    const int held = texts_held(engine, args->peer, round);
    printf(
        "round %d: %d of %d queued texts told 30001; the next connect %.0f ms; the "
        "conversation holds %d of the round's %d texts\n",
        round, told_failed, kQueued, took, held, kMaxSends);
    if (held != kMaxSends) fail("the conversation lost texts the user typed");
    if (resent_of[round] >= 0) check_sent_again(engine, round);
  }
}

int main(int argc, char** argv) {
  const char* name = getenv("EXIT_HOST_MODE");
  Mode mode;
  if (name != NULL && strcmp(name, "other-user") == 0) {
    mode = kOtherUser;
  } else if (name != NULL && strcmp(name, "same-user") == 0) {
    mode = kSameUser;
  } else if (name != NULL && strcmp(name, "disconnect-again") == 0) {
    mode = kDisconnectAgain;
  } else if (name != NULL && strcmp(name, "queued-texts") == 0) {
    mode = kQueuedTexts;
  } else {
    fprintf(stderr, "link_end_host: unknown mode '%s'\n", name != NULL ? name : "");
    return 2;
  }
  PeerArgs args;
  if (!peer_read_args(argc, argv, "link_end_host", &args)) return 2;
  char folder[4096];
  peer_servers_folder(args.ca, folder, sizeof folder);
  if (!read_servers(folder)) {
    fprintf(stderr, "link_end_host: the servers wrote no process id\n");
    return 1;
  }
  unsigned seed = (unsigned)time(NULL) ^ (unsigned)getpid();
  printf("seed %u\n", seed);

  VlimEngine* engine = peer_build_engine("link-end-host", args.navi, args.ca, args.tmp, true);
  if (engine == NULL) {
    fprintf(stderr, "link_end_host: no engine\n");
    return 1;
  }
  int a_connected = 0;
  if (mode == kQueuedTexts) {
    const double asked = peer_now_ms();
    start_connect(engine, args.token);
    a_connected = end_connect(asked) >= 0;
    if (a_connected) queued_texts(engine, &args, &seed);
  }
  for (int round = 0; mode != kQueuedTexts && round < kRounds && atomic_load(&failures) == 0;
       ++round) {
    if (!a_connected) {
      const double asked = peer_now_ms();
      start_connect(engine, args.token);
      const double took = end_connect(asked);
      if (took < 0) break;
      printf("round %d: A's connect %.0f ms (the servers running)\n", round, took);
    }
    for (int i = 0; i < kAnswered; ++i) send_text(engine, args.peer, round, i);
    for (int i = 0; i < kAnswered; ++i) {
      if (!peer_wait_for(&sent[round][i].results, 1, kWaitSeconds)) fail("a text was not told");
      if (atomic_load(&sent[round][i].code) != 0) fail("a text before the stop was not sent");
    }

    signal_servers(SIGSTOP);
    for (int i = kAnswered; i < kSends; ++i) send_text(engine, args.peer, round, i);
    /* Stored, then handed to the link at once: written out shortly. */
    for (int i = kAnswered; i < kSends; ++i) {
      if (!peer_wait_for(&sent[round][i].saved, 1, kWaitSeconds))
        fail("a held text was not stored");
    }
    peer_pause_ms(100);
    const int before = atomic_load(&disconnects);
    start_disconnect(engine);
    double connect_asked = 0;
    int expected_disconnects = before + 1;
    switch (mode) {
      case kOtherUser:
      case kSameUser:
        connect_asked = peer_now_ms();
        start_connect(engine, mode == kOtherUser ? kOtherToken : args.token);
        break;
      case kDisconnectAgain:
      case kQueuedTexts:
        peer_pause_ms(rand_r(&seed) % 21);
        start_disconnect(engine);
        ++expected_disconnects;
        break;
    }
    peer_pause_ms(500 + rand_r(&seed) % 2501);
    const double resumed = peer_now_ms();
    signal_servers(SIGCONT);

    if (mode != kDisconnectAgain) {
      const double took = end_connect(connect_asked);
      if (took < 0) break;
      printf("round %d: connect %.0f ms from its call, %.0f ms from the resume\n", round, took,
             peer_now_ms() - resumed);
    }
    if (!peer_wait_for(&disconnects, expected_disconnects, kWaitSeconds)) {
      fail("a disconnect did not end");
    }
    for (int i = kAnswered; i < kSends; ++i) {
      if (!peer_wait_for(&sent[round][i].results, 1, kWaitSeconds))
        fail("a held text was not told");
    }
    a_connected = mode == kSameUser;
    if (mode == kOtherUser) {
      start_disconnect(engine);
      if (!peer_wait_for(&disconnects, expected_disconnects + 1, kWaitSeconds)) {
        fail("the other user's disconnect did not end");
      }
    }
  }
  if (a_connected) {
    const int before = atomic_load(&disconnects);
    start_disconnect(engine);
    if (!peer_wait_for(&disconnects, before + 1, kWaitSeconds))
      fail("the last disconnect did not end");
  }
  if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
  if (atomic_load(&failures) == 0) {
    if (mode == kQueuedTexts) {
      check_sends(folder, args.tmp, kQueuedRounds, kMaxSends, 1);
    } else {
      check_sends(folder, args.tmp, kRounds, kSends, 0);
    }
  }
  return atomic_load(&failures) == 0 ? 0 : 1;
}
