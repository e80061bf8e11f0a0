/* A C11 host whose user logs out while the answer to one of its requests is
 * still on its way or being stored, and another user logs in at once:
 *
 *   EXIT_HOST_MODE=<kind>-<disconnect> EXIT_HOST_STORE=encrypted|plain
 *     late_answer_host navi=<URL> ca=<file> token=<token> peer=<user id>
 *
 * beside peer servers that keep a page of kPage messages for the first user
 * and answer it late (--history-page or --pull-page, --answer-delay; see
 * peer_servers.cpp). <disconnect> is nopush or keeppush, the mode of every
 * disconnect; the store is of the kind EXIT_HOST_STORE names. Each of
 * kRounds rounds: user A ("demo-user") connects and, by <kind>,
 *   history  asks the remote history of its conversation with the peer, a
 *            page of kPage messages of its own;
 *   pull     asks nothing: its connect's offline pull brings a page of
 *            kPage messages from the peer, sent after anything user B's
 *            cursors hold;
 * then disconnects 10 to 300 ms later (later in each round) without waiting
 * for anything, and user B ("demo-other") connects at once. B asks no
 * history and sends nothing, so that nothing of its own has a time the
 * servers gave A. The answer belongs to A's login: it writes nothing of A's
 * into B's files. Checked:
 *   - after each round, B's store, read through the local history of its
 *     conversation with the peer, holds no message of A's;
 *   - history: A's callback is called once a round, with 0 and the whole
 *     page (kPage messages of one answer of the servers) or with 30001, no
 *     other code; the store check that follows the run finds each answer
 *     told 0 whole in A's store and none of any other answer there;
 *   - pull: B's pulls, as the servers record them ("pulls" beside the
 *     certificate file), never ask from a time of one of A's pages
 *     ("pull-pages"), up to one more connect of B's after the rounds; then
 *     A connects once more, and once its offline pull has ended every page
 *     the servers made for A is in A's store (a page its logout cut comes
 *     again, since its cursor stayed below it);
 *   - every user's store holds no message of A's pages but A's.
 * <disconnect> cut and destroy end A's login while A's page is being
 * stored. Each of kCutRounds rounds alternates: a quiet round lets A's page
 * end (A's history callback, or the end of A's offline pull) and measures
 * how long that took; the round after it ends A's login at a point spread
 * from half of that span to nearly all of it, while the page is decoded or
 * stored.
 *   cut      the disconnect (NoPush), a blocking getter called right after
 *            it, and B's connect that follows, each of which returns;
 *   destroy  destroy in place of the disconnect returns with A's callback
 *            told 0 with the whole page or 34400 (a page stored whole or
 *            not at all); the next round builds the engine again on the
 *            same store.
 * How long the getter, B's connect and destroy took is printed, not
 * bounded: that they wait for none of the page is proven by events in the
 * engine's own tests (the logout and destroy return, and another user's
 * database opens, while a statement of A's is held inside A's store).
 * History and pull alike: A's callbacks and store are checked as above
 * (pull: A's last connect brings every page whole), and the store check
 * runs SQLite's integrity check on every user's store.
 * What the store check must find goes to $TMPDIR/<user>/told-rows, one line
 * "<uid prefix> <rows> [<other rows>]" (see exit_store_check.cpp). Prints a line a round
 * and one that sums the run up, on standard error. Exits 0 when every check
 * held. */
#define _XOPEN_SOURCE 700

#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "peer_args.h"
#include "vlim.h"

#define kRounds 16
/* As the servers are told: --history-page or --pull-page. */
#define kPage 6000
#define kWaitSeconds 60
#define kFirstPauseMs 10
#define kLastPauseMs 300
/* Pages the servers may make for A: one a connect, a few more for pulls of
 * their own. */
#define kMostPages 64
/* The cut and destroy modes: rounds, alternately quiet and cut, and what a
 * call behind the login's end may take. */
#define kCutRounds 12
#define kMostRounds (kCutRounds > kRounds ? kCutRounds : kRounds)

static const char* const kUserA = "demo-user";
static const char* const kUserB = "demo-other";
static const char* const kTokenB = "demo-other-token";
/* The uids of A's pages start so (peer_servers.cpp). */
static const char* const kHistoryOfA = "hist-demo-user-";
static const char* const kPullOfA = "pull-demo-user-";

typedef enum Kind { kHistory, kPull } Kind;
typedef enum End { kNoPush, kKeepPush, kCut, kDestroy } End;

/* What A's history callback told in one round. */
typedef struct Told {
  atomic_int calls;
  atomic_int code;
  int count;
  int answer; /* the servers' answer number in every uid, -1 when not one */
  double after_ms;
} Told;

static Told told[kMostRounds];
static double asked_at[kMostRounds];
static atomic_int failures;
static atomic_int disconnects;
static atomic_int pulls_ended;
/* B's store as its local history showed it last. */
static atomic_int read_done;
static int stored_rows;
static int rows_of_a;

static void fail(const char* why) {
  fprintf(stderr, "late_answer_host: %s\n", why);
  atomic_fetch_add(&failures, 1);
}

/* The page number in `uid` when it starts with `prefix` ("...<n>-<i>"),
 * else -1. */
static int page_of(const char* uid, const char* prefix) {
  const size_t n = strlen(prefix);
  if (uid == NULL || strncmp(uid, prefix, n) != 0) return -1;
  char* end = NULL;
  const long page = strtol(uid + n, &end, 10);
  return end != uid + n && *end == '-' && page > 0 && page < 1000000 ? (int)page : -1;
}

static bool of_a(const VlimMessageBox* m) {
  return page_of(m->message_uid, kHistoryOfA) > 0 || page_of(m->message_uid, kPullOfA) > 0 ||
         (m->sender_id != NULL && strcmp(m->sender_id, kUserA) == 0);
}

static void on_disconnected(void* context, int32_t code) {
  (void)context;
  if (code != 0) fail("a disconnect failed");
  atomic_fetch_add(&disconnects, 1);
}

static void on_pull_ended(void* context) {
  (void)context;
  atomic_fetch_add(&pulls_ended, 1);
}

static void on_history(void* context, int32_t code, const VlimMessageBox* messages, int32_t count) {
  Told* t = &told[(intptr_t)context];
  t->after_ms = peer_now_ms() - asked_at[(intptr_t)context];
  t->count = count;
  t->answer = count > 0 ? page_of(messages[0].message_uid, kHistoryOfA) : -1;
  for (int32_t i = 1; i < count && t->answer > 0; ++i) {
    if (page_of(messages[i].message_uid, kHistoryOfA) != t->answer) t->answer = -1;
  }
  atomic_store(&t->code, code);
  atomic_fetch_add(&t->calls, 1);
}

static void on_local(void* context, int32_t code, const VlimMessageBox* messages, int32_t count) {
  (void)context;
  if (code != 0) fail("B's local history could not be read");
  int of_a_count = 0;
  for (int32_t i = 0; i < count; ++i) of_a_count += of_a(&messages[i]);
  stored_rows = count;
  rows_of_a = of_a_count;
  atomic_store(&read_done, 1);
}

/* Connects with `token`; the connect's code, -1 when it did not end. */
static int log_in(VlimEngine* engine, const char* token) {
  const int code = peer_connect(engine, token, kWaitSeconds);
  if (code != 0) fprintf(stderr, "late_answer_host: a connect ended with %d\n", code);
  return code;
}

static void log_out(VlimEngine* engine, int32_t mode) {
  const int before = atomic_load(&disconnects);
  vlim_engine_disconnect(engine, mode, NULL, on_disconnected);
  if (!peer_wait_for(&disconnects, before + 1, kWaitSeconds)) fail("a disconnect did not end");
}

/* The messages of A's in the store of the user logged in, as its local
 * history of the conversation with `peer` shows them; -1 when it could not
 * be read. */
static int read_rows_of_a(VlimEngine* engine, const char* peer) {
  atomic_store(&read_done, 0);
  vlim_engine_get_local_history_messages_by_time(engine, 1, peer, NULL, NULL, 0, 0,
                                                 kPage * (kRounds + 2), 0, NULL, on_local);
  if (!peer_wait_for(&read_done, 1, kWaitSeconds)) return -1;
  return rows_of_a;
}

/* Appends a line "<prefix><page>- <rows>" to $TMPDIR/<user>/told-rows;
 * `page` 0 leaves it out; `or_rows` of 0 or more is the other count the
 * store may hold instead. */
static void tell_rows(const char* tmp, const char* user, const char* prefix, int page, int rows,
                      int or_rows) {
  char line[128];
  char other[24] = "";
  if (or_rows >= 0) snprintf(other, sizeof other, " %d", or_rows);
  if (page > 0) {
    snprintf(line, sizeof line, "%s%d- %d%s\n", prefix, page, rows, other);
  } else {
    snprintf(line, sizeof line, "%s %d%s\n", prefix, rows, other);
  }
  if (!peer_tell(tmp, user, "told-rows", line)) fail("cannot write what a store must hold");
}

/* A's callbacks: once a round, 0 with a whole answer or 30001; each answer
 * told 0 must be whole in A's store and every other one absent. */
static void check_history(const char* tmp, int rounds, int ended_code) {
  bool whole[kMostRounds + 1] = {false};
  int zero = 0, closed = 0, other = 0;
  for (int round = 0; round < rounds; ++round) {
    const Told* t = &told[round];
    const int code = atomic_load(&t->code);
    if (atomic_load(&t->calls) != 1) {
      fprintf(stderr, "late_answer_host: round %d: A's callback came %d times\n", round,
              atomic_load(&t->calls));
      fail("A's history callback did not come exactly once");
    }
    if (code == 0 && t->count == kPage && t->answer > 0 && t->answer <= rounds &&
        !whole[t->answer]) {
      whole[t->answer] = true;
      ++zero;
    } else if (code == ended_code) {
      ++closed;
    } else {
      ++other;
      fprintf(stderr, "late_answer_host: round %d: A was told %d with %d messages (answer %d)\n",
              round, code, t->count, t->answer);
      fail(code == 0 ? "A was told 0 without the whole page" : "A was told neither 0 nor its end");
    }
  }
  /* One query a round at most reached the servers: their answers are
   * numbered up to the rounds. A page whose store had committed when
   * destroy came stays whole, though its caller, whose result destroy no
   * longer hands over, hears 34400: at destroy an answer not told 0 is
   * whole or absent, never in part. */
  for (int answer = 1; answer <= rounds; ++answer) {
    tell_rows(tmp, kUserA, kHistoryOfA, answer, whole[answer] ? kPage : 0,
              !whole[answer] && ended_code == 34400 ? kPage : -1);
  }
  fprintf(stderr,
          "late_answer_host: A's history callbacks: %d told 0 with the whole page, %d told %d, "
          "%d other\n",
          zero, closed, ended_code, other);
}

/* One of A's pages as the servers made it: its number and times. */
typedef struct Page {
  int number;
  long long first;
  long long last;
} Page;

/* B's pulls never ask from a time of A's pages; every page must be whole
 * in A's store. */
static void check_pulls(const char* folder, const char* tmp, int connects_of_b) {
  char path[4096];
  snprintf(path, sizeof path, "%s/pull-pages", folder);
  const char* text = peer_read_file(path);
  Page pages[kMostPages];
  int page_count = 0;
  for (const char* line = text; line != NULL && *line != '\0';) {
    char user[64];
    Page p;
    if (sscanf(line, "%63s %d %lld %lld", user, &p.number, &p.first, &p.last) != 4 ||
        page_count == kMostPages) {
      fail("the servers' record of pull pages cannot be read");
      break;
    }
    if (strcmp(user, kUserA) == 0) pages[page_count++] = p;
    line = strchr(line, '\n');
    if (line != NULL) ++line;
  }
  if (page_count == 0) fail("the servers made no pull page for A");
  for (int i = 0; i < page_count; ++i) tell_rows(tmp, kUserA, kPullOfA, pages[i].number, kPage, -1);

  snprintf(path, sizeof path, "%s/pulls", folder);
  text = peer_read_file(path);
  int pulls_of_b = 0, from_a = 0;
  for (const char* line = text; line != NULL && *line != '\0';) {
    char user[64];
    long long send = 0, recv = 0;
    if (sscanf(line, "%63s %lld %lld", user, &send, &recv) != 3) {
      fail("the servers' record of pulls cannot be read");
      break;
    }
    if (strcmp(user, kUserB) == 0) {
      ++pulls_of_b;
      for (int i = 0; i < page_count; ++i) {
        const bool in_page = (send >= pages[i].first && send <= pages[i].last) ||
                             (recv >= pages[i].first && recv <= pages[i].last);
        if (!in_page) continue;
        ++from_a;
        fprintf(stderr, "late_answer_host: B pulled from send %lld recv %lld, in A's page %d\n",
                send, recv, pages[i].number);
        break;
      }
    }
    line = strchr(line, '\n');
    if (line != NULL) ++line;
  }
  if (pulls_of_b < connects_of_b) fail("B did not pull at each of its connects");
  if (from_a > 0) fail("B pulled from times of A's pages");
  fprintf(stderr,
          "late_answer_host: %d pull pages made for A; %d of B's %d pulls asked from a time of "
          "A's pages\n",
          page_count, from_a, pulls_of_b);
}

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, int count) {
  if (count == 0) return 0;
  qsort(values, (size_t)count, sizeof *values, compare_doubles);
  return count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

/* Whether A's page of `round` has ended: its history callback came, or
 * A's offline pull ended since `pulls_before`. */
static bool page_ended(Kind kind, int round, int pulls_before) {
  return kind == kHistory ? atomic_load(&told[round].calls) > 0
                          : atomic_load(&pulls_ended) > pulls_before;
}

/* The cut and destroy modes (see the head of this file). `*engine` is
 * built again after each destroy, on the store folder `store`. B connects
 * only in cut mode; the number of its connects is the result. */
static int cut_rounds(VlimEngine** engine, const PeerArgs* args, const char* store, bool encrypted,
                      Kind kind, End end) {
  double quiet_connects[kCutRounds], cut_connects[kCutRounds];
  int quiet_count = 0, cut_count = 0, connects_of_b = 0;
  double span = 0; /* how long A's page took to end in the last quiet round */
  double most_getter_ms = 0, most_destroy_ms = 0; /* over the cut rounds */
  double most_quiet_destroy_ms = 0;
  for (int round = 0; round < kCutRounds; ++round) {
    const bool quiet = round % 2 == 0;
    if (*engine == NULL) {
      *engine = peer_build_engine_at("late-answer-host", args->navi, args->ca, store, encrypted);
      if (*engine == NULL) {
        fail("the engine could not be built again");
        break;
      }
      vlim_engine_set_offline_message_sync_completed_listener(*engine, NULL, on_pull_ended);
    }
    const int pulls_before = atomic_load(&pulls_ended);
    const double started = peer_now_ms();
    if (log_in(*engine, args->token) != 0) {
      fail("A could not connect");
      break;
    }
    asked_at[round] = peer_now_ms();
    if (kind == kHistory) {
      vlim_engine_get_remote_history_messages(*engine, 1, args->peer, NULL, 0, kPage, false, false,
                                              (void*)(intptr_t)round, on_history);
    }
    const double from = kind == kHistory ? asked_at[round] : started;
    double at = 0;
    if (quiet) {
      for (long i = 0; !page_ended(kind, round, pulls_before) && i < kWaitSeconds * 1000L; ++i) {
        peer_pause_ms(1);
      }
      if (!page_ended(kind, round, pulls_before)) fail("A's page did not end");
      span = peer_now_ms() - from;
      at = span;
    } else {
      /* Spread from half the span to most of it: the page is decoded,
       * then stored, there. */
      const int cut = round / 2;
      at = span * (0.5 + 0.35 * cut / (kCutRounds / 2 - 1));
      const double wait = at - (peer_now_ms() - from);
      if (wait > 0) peer_pause_ms((long)wait);
    }
    const int disconnects_before = atomic_load(&disconnects);
    double getter_ms = 0, b_connect_ms = 0, destroy_ms = 0;
    if (end == kCut) {
      vlim_engine_disconnect(*engine, VlimDisconnectMode_NoPush, NULL, on_disconnected);
      const double asked = peer_now_ms();
      VlimConnectionStatus status;
      if (vlim_engine_get_connection_status(*engine, &status) != 0) fail("the getter failed");
      getter_ms = peer_now_ms() - asked;
      const int b_pulls_before = atomic_load(&pulls_ended);
      const double connecting = peer_now_ms();
      const int b_connect = log_in(*engine, kTokenB);
      b_connect_ms = peer_now_ms() - connecting;
      if (b_connect != 0) {
        fail("B could not connect after A's logout");
      } else {
        ++connects_of_b;
        if (quiet) {
          quiet_connects[quiet_count++] = b_connect_ms;
        } else {
          cut_connects[cut_count++] = b_connect_ms;
        }
        if (!peer_wait_for(&pulls_ended, b_pulls_before + 1, kWaitSeconds)) {
          fail("B's offline pull did not end");
        }
      }
      if (!peer_wait_for(&disconnects, disconnects_before + 1, kWaitSeconds)) {
        fail("A's disconnect did not end");
      }
      if (kind == kHistory && !peer_wait_for(&told[round].calls, 1, kWaitSeconds)) {
        fail("A's history callback did not come");
      }
      if (b_connect == 0) log_out(*engine, VlimDisconnectMode_NoPush);
    } else {
      const double asked = peer_now_ms();
      if (vlim_destroy_engine(*engine) != 0) fail("destroy failed");
      const double returned = peer_now_ms();
      destroy_ms = returned - asked;
      *engine = NULL;
      if (quiet && destroy_ms > most_quiet_destroy_ms) most_quiet_destroy_ms = destroy_ms;
      if (kind == kHistory && atomic_load(&told[round].calls) != 1) {
        fail("A's history callback had not come once when destroy returned");
      }
    }
    if (!quiet && getter_ms > most_getter_ms) most_getter_ms = getter_ms;
    if (!quiet && destroy_ms > most_destroy_ms) most_destroy_ms = destroy_ms;
    fprintf(stderr,
            "late_answer_host: round %d (%s): A's login ended %.0f ms after %s; getter %.0f ms, "
            "B's connect %.0f ms, destroy %.0f ms; A told %d with %d messages\n",
            round, quiet ? "quiet" : "cut", at, kind == kHistory ? "the ask" : "the connect",
            getter_ms, b_connect_ms, destroy_ms, atomic_load(&told[round].code), told[round].count);
  }
  fprintf(stderr,
          "late_answer_host: in the cut rounds, the longest getter %.0f ms, destroy %.0f ms "
          "(quiet rounds: destroy %.0f ms)\n",
          most_getter_ms, most_destroy_ms, most_quiet_destroy_ms);
  if (end == kCut) {
    const double quiet_median = median(quiet_connects, quiet_count);
    const double cut_median = median(cut_connects, cut_count);
    fprintf(stderr,
            "late_answer_host: B's connect: median %.0f ms with A's page cut, %.0f ms after a "
            "quiet round\n",
            cut_median, quiet_median);
  }
  return connects_of_b;
}

int main(int argc, char** argv) {
  const char* mode = getenv("EXIT_HOST_MODE");
  const char* store = getenv("EXIT_HOST_STORE");
  static const char* const kEnds[] = {"nopush", "keeppush", "cut", "destroy"};
  Kind kind = kHistory;
  End end = kNoPush;
  bool known = false;
  for (int k = 0; k < 2 && !known; ++k) {
    for (int e = 0; e < 4 && !known; ++e) {
      char name[32];
      snprintf(name, sizeof name, "%s-%s", k == 0 ? "history" : "pull", kEnds[e]);
      if (mode != NULL && strcmp(mode, name) == 0) {
        kind = k == 0 ? kHistory : kPull, end = (End)e, known = true;
      }
    }
  }
  if (!known) {
    fprintf(stderr, "late_answer_host: unknown mode '%s'\n", mode != NULL ? mode : "");
    return 2;
  }
  const int32_t disconnect_mode =
      end == kKeepPush ? VlimDisconnectMode_KeepPush : VlimDisconnectMode_NoPush;
  if (store == NULL || (strcmp(store, "encrypted") != 0 && strcmp(store, "plain") != 0)) {
    fprintf(stderr, "late_answer_host: EXIT_HOST_STORE is neither encrypted nor plain\n");
    return 2;
  }
  PeerArgs args;
  if (!peer_read_args(argc, argv, "late_answer_host", &args)) return 2;
  char folder[4096];
  peer_servers_folder(args.ca, folder, sizeof folder);

  const bool encrypted = strcmp(store, "encrypted") == 0;
  char store_folder[4096];
  snprintf(store_folder, sizeof store_folder, "%s/late-answer-host-XXXXXX", args.tmp);
  VlimEngine* engine =
      mkdtemp(store_folder) == NULL
          ? NULL
          : peer_build_engine_at("late-answer-host", args.navi, args.ca, store_folder, encrypted);
  if (engine == NULL) {
    fprintf(stderr, "late_answer_host: no engine\n");
    return 1;
  }
  vlim_engine_set_offline_message_sync_completed_listener(engine, NULL, on_pull_ended);
  for (int round = 0; round < kMostRounds; ++round) atomic_store(&told[round].code, -1);

  int rounds_with_a_in_b = 0, most_in_b = 0;
  const int rounds = end == kCut || end == kDestroy ? kCutRounds : kRounds;
  /* B's connects, each of which pulls: one a round and one after them. */
  int connects_of_b = kRounds + 1;
  if (end == kCut || end == kDestroy) {
    connects_of_b = cut_rounds(&engine, &args, store_folder, encrypted, kind, end);
    connects_of_b = end == kCut ? connects_of_b + 1 : 0;
  }
  for (int round = 0; round < kRounds && end != kCut && end != kDestroy; ++round) {
    if (log_in(engine, args.token) != 0) {
      fail("A could not connect");
      break;
    }
    const int pause = kFirstPauseMs + (kLastPauseMs - kFirstPauseMs) * round / (kRounds - 1);
    asked_at[round] = peer_now_ms();
    if (kind == kHistory) {
      vlim_engine_get_remote_history_messages(engine, 1, args.peer, NULL, 0, kPage, false, false,
                                              (void*)(intptr_t)round, on_history);
    }
    peer_pause_ms(pause);
    const int disconnects_before = atomic_load(&disconnects);
    const int pulls_before = atomic_load(&pulls_ended);
    vlim_engine_disconnect(engine, disconnect_mode, NULL, on_disconnected);
    const int b_connect = log_in(engine, kTokenB);
    if (b_connect != 0) fail("B could not connect after A's logout");
    if (kind == kHistory && !peer_wait_for(&told[round].calls, 1, kWaitSeconds)) {
      fail("A's history callback did not come");
    }
    /* B's own offline pull has ended: what came before it is stored. */
    if (b_connect == 0 && !peer_wait_for(&pulls_ended, pulls_before + 1, kWaitSeconds)) {
      fail("B's offline pull did not end");
    }
    if (!peer_wait_for(&disconnects, disconnects_before + 1, kWaitSeconds)) {
      fail("A's disconnect did not end");
    }
    const int in_b = b_connect == 0 ? read_rows_of_a(engine, args.peer) : 0;
    if (in_b < 0) fail("B's store could not be read");
    if (in_b > 0) {
      ++rounds_with_a_in_b;
      if (in_b > most_in_b) most_in_b = in_b;
      fail("B's store holds messages of A's");
    }
    if (kind == kHistory) {
      fprintf(stderr,
              "late_answer_host: round %d: disconnect %d ms after the ask; A told %d with %d "
              "messages (answer %d) %.0f ms after it; B's store holds %d messages, %d of A's\n",
              round, pause, atomic_load(&told[round].code), told[round].count, told[round].answer,
              told[round].after_ms, stored_rows, in_b);
    } else {
      fprintf(stderr,
              "late_answer_host: round %d: disconnect %d ms after the connect; B's store holds "
              "%d messages, %d of A's\n",
              round, pause, stored_rows, in_b);
    }
    if (b_connect == 0) log_out(engine, disconnect_mode);
  }
  if (kind == kPull) {
    /* B's last pull shows where the last round left its cursors; A's last
     * pull brings what its logouts cut. */
    const char* const tokens[2] = {kTokenB, args.token};
    if (engine == NULL) {
      engine =
          peer_build_engine_at("late-answer-host", args.navi, args.ca, store_folder, encrypted);
      if (engine != NULL) {
        vlim_engine_set_offline_message_sync_completed_listener(engine, NULL, on_pull_ended);
      }
    }
    for (int i = end == kDestroy ? 1 : 0; i < 2 && engine != NULL; ++i) {
      const int pulls_before = atomic_load(&pulls_ended);
      if (log_in(engine, tokens[i]) != 0) {
        fail("a last connect failed");
        continue;
      }
      if (!peer_wait_for(&pulls_ended, pulls_before + 1, kWaitSeconds)) {
        fail("a last offline pull did not end");
      }
      log_out(engine, disconnect_mode);
    }
  }
  if (engine != NULL && vlim_destroy_engine(engine) != 0) fail("destroy failed");

  if (kind == kHistory) {
    check_history(args.tmp, rounds, end == kDestroy ? 34400 : 30001);
  } else {
    check_pulls(folder, args.tmp, connects_of_b);
  }
  tell_rows(args.tmp, kUserB, kHistoryOfA, 0, 0, -1);
  tell_rows(args.tmp, kUserB, kPullOfA, 0, 0, -1);
  fprintf(stderr,
          "late_answer_host: %s, %s store: B's store held messages of A's after %d of %d rounds "
          "(%d at most)\n",
          mode, store, rounds_with_a_in_b, kRounds, most_in_b);
  return atomic_load(&failures) == 0 ? 0 : 1;
}
