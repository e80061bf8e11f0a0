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
 * text of the round, sent or failed. Neither of those may end A's link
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
  char uid[128];
} Sent;

static Sent sent[kRounds][kMaxSends];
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
    snprintf(s->uid, sizeof s->uid, "%s", message->message_uid != NULL ? message->message_uid : "");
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

static void send_text(VlimEngine* engine, const char* peer, int round, int i) {
  char content[128];
  snprintf(content, sizeof content, "{\"content\":\"r%d t%d\"}", round, i);
  VlimMessageBox* text = vlim_malloc_message_box();
  text->conv_type = 1;
  text->target_id = (char*)peer;
  text->object_name = "VL:TxtMsg";
  text->content = content;
  vlim_engine_send_message(engine, text, NULL, &sent[round][i], on_result, on_saved);
  vlim_free_message_box(text);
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

/* How often the servers' record holds A's text `round`/`i`. */
static int times_taken(const char* publishes, int round, int i) {
  char needle[64];
  snprintf(needle, sizeof needle, "\"r%d t%d\"", round, i);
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

/* Every send of `rounds` rounds of `sends` told once: 0 and taken once by
 * the servers, or 30001 and not taken, with its row when `failed_rows`;
 * the told ones written for the store check. */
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
      const Sent* s = &sent[round][i];
      const int code = atomic_load(&s->code);
      const int taken = times_taken(publishes, round, i);
      char line[256];
      if (atomic_load(&s->results) != 1) {
        fprintf(stderr, "link_end_host: round %d text %d told %d times\n", round, i,
                atomic_load(&s->results));
        fail("a send was not told exactly once");
      } else if (code == 0 && taken == 1) {
        snprintf(line, sizeof line, "%lld %s\n", s->row, s->uid);
        tell(tmp, "told-sent", line);
      } else if (code == 30001 && taken == 0) {
        ++told_failed;
        if (failed_rows && s->row < 1) {
          fprintf(stderr, "link_end_host: round %d text %d told 30001 without its row\n", round, i);
          fail("a send the logout ended was told without its row");
        }
        snprintf(line, sizeof line, "%lld\n", s->row);
        tell(tmp, "told-failed", line);
      } else {
        fprintf(stderr, "link_end_host: round %d text %d told %d, taken %d times\n", round, i, code,
                taken);
        fail("a send was told other than what the servers did with it");
      }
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

/* queued-texts: the rounds described at the top; A stays connected. */
static void queued_texts(VlimEngine* engine, const PeerArgs* args, unsigned* seed) {
  for (int round = 0; round < kQueuedRounds && atomic_load(&failures) == 0; ++round) {
    for (int i = 0; i < kAnswered; ++i) send_text(engine, args->peer, round, i);
    for (int i = 0; i < kAnswered; ++i) {
      if (!peer_wait_for(&sent[round][i].results, 1, kWaitSeconds)) fail("a text was not told");
      if (atomic_load(&sent[round][i].code) != 0) fail("a text before the stop was not sent");
    }
    signal_servers(SIGSTOP);
    for (int i = kAnswered; i < kMaxSends; ++i) send_text(engine, args->peer, round, i);
    peer_pause_ms(rand_r(seed) % 21);
    const int before = atomic_load(&disconnects);
    start_disconnect(engine);
    peer_pause_ms(1000);
    signal_servers(SIGCONT);
    if (!peer_wait_for(&disconnects, before + 1, kWaitSeconds)) fail("a disconnect did not end");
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
