/* A C11 host that ends its process while an engine, or the engine's
 * teardown, still runs, as the header allows, with its store encrypted as a
 * real host has it (plain with EXIT_HOST_STORE=plain):
 *
 *   EXIT_HOST_MODE=<mode> exit_engine_host navi=<URL> ca=<file> token=<token>
 *     peer=<user id>
 *
 * It connects, queues kSends texts to the peer (none in
 * return-while-disconnecting-idle) and then, by the mode:
 *   destroy-in-callback   destroys the engine inside the first send result
 *                         (the teardown goes to the library's own thread)
 *                         and returns from main at once;
 *   destroy-then-wait     the same, but returns only once every send result
 *                         has come;
 *   never-destroy         returns from main after the first send result,
 *                         the engine never destroyed, the rest in flight;
 *   exit-in-callback      calls exit(0) inside the first send result, the
 *                         engine never destroyed;
 *   destroy-exit-in-callback
 *                         destroys the engine and calls exit(0) inside the
 *                         first send result;
 *   destroy-exit-in-listener
 *                         the same inside the message listener, when the
 *                         peer's text comes;
 *   exit-while-destroying a thread of the host calls exit(0) while main is
 *                         inside destroy, after the first send result;
 *   return-while-disconnecting
 *                         queues a disconnect behind the sends and returns
 *                         from main at once;
 *   return-while-disconnecting-idle
 *                         the same with no send queued;
 *   destroy-in-disconnecting-listener
 *                         queues kSendsBeforeDisconnect texts and a
 *                         disconnect, destroys the engine inside the status
 *                         listener when it hears Disconnecting (3), and
 *                         returns from main once destroy has returned there;
 *                         with peers that stopped answering (peer_servers
 *                         --silent-sends) no send gets an answer. Every send
 *                         result must come before the host's own exit
 *                         handler, registered first, runs;
 *   destroy-in-disconnecting-listener-idle
 *                         the same with no send queued;
 *   return-while-reconnecting
 *                         queues kSendsBeforeDisconnect texts, a disconnect
 *                         and a connect, which waits for the logged-out
 *                         link's end, and returns from main while it waits:
 *                         the library's exit handler must not wait for that
 *                         link (with peers that stopped answering, its
 *                         Disconnect's wait); the host's own, registered
 *                         first, checks that the disconnect was not told 0,
 *                         which only that link's end could have told it.
 * Every send told successful is written (its row id, one line) to
 * $TMPDIR/told-sent as its result comes, every stored send told 30001 (the
 * link closed) to $TMPDIR/told-failed, so that the store can be checked
 * after the process has ended. Its files go to a new folder under $TMPDIR
 * (else /tmp), left for the caller to remove. It exits 0 when the steps went
 * as above; the caller checks that the process ended without a sanitizer
 * report. */
#define _XOPEN_SOURCE 700

#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "peer_args.h"
#include "vlim.h"

#define kSends 50
#define kSendsBeforeDisconnect 20
#define kWaitSeconds 120

enum Mode {
  kDestroyInCallback,
  kDestroyThenWait,
  kNeverDestroy,
  kExitInCallback,
  kDestroyExitInCallback,
  kDestroyExitInListener,
  kExitWhileDestroying,
  kReturnWhileDisconnecting,
  kReturnWhileDisconnectingIdle,
  kDestroyInDisconnectingListener,
  kDestroyInDisconnectingListenerIdle,
  kReturnWhileReconnecting
};

static const char* const kModeNames[] = {"destroy-in-callback",
                                         "destroy-then-wait",
                                         "never-destroy",
                                         "exit-in-callback",
                                         "destroy-exit-in-callback",
                                         "destroy-exit-in-listener",
                                         "exit-while-destroying",
                                         "return-while-disconnecting",
                                         "return-while-disconnecting-idle",
                                         "destroy-in-disconnecting-listener",
                                         "destroy-in-disconnecting-listener-idle",
                                         "return-while-reconnecting"};

static enum Mode mode;
static VlimEngine* engine;
static int told_sent = -1;
static int told_failed = -1;
static atomic_int connect_code = -1;
static atomic_int all_queued;
static atomic_int destroyed;
static atomic_int destroy_started;
static atomic_int results;
static atomic_int received;
static atomic_int calls[kSends];
static atomic_int failures;

static void pause_a_moment(void) {
  const struct timespec tick = {0, 1000 * 1000};
  nanosleep(&tick, NULL);
}

/* Waits until `*value` reaches `wanted`; 0 when kWaitSeconds pass first. */
static int wait_for(atomic_int* value, int wanted) {
  for (long i = 0; i < kWaitSeconds * 1000L; ++i) {
    if (atomic_load(value) >= wanted) return 1;
    pause_a_moment();
  }
  return 0;
}

static void fail(const char* why) {
  fprintf(stderr, "exit_engine_host: %s\n", why);
  atomic_fetch_add(&failures, 1);
}

/* The handle is the host's until destroy: no send may still be queuing. */
static void destroy_once_queued(void) {
  if (!wait_for(&all_queued, 1)) fail("the sends were not queued in time");
  if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
  atomic_store(&destroyed, 1);
}

static void on_connect(void* context, int32_t code, const char* user_id) {
  (void)context, (void)user_id;
  atomic_store(&connect_code, code);
}

static void on_saved(void* context, const VlimMessageBox* message) {
  (void)context, (void)message;
}

static void on_sent(void* context, int32_t code, const VlimMessageBox* message) {
  atomic_int* seen = context;
  if (atomic_fetch_add(seen, 1) != 0) fail("a send result came twice");
  /* A send ended with no row (id 0: the engine ended before its row could
   * be written) leaves nothing in the store to check. */
  if ((code == 0 || code == 30001) && message != NULL && (code == 0 || message->message_id != 0)) {
    /* One write a line: it reaches the file whatever ends the process. */
    char line[32];
    const int n = snprintf(line, sizeof line, "%lld\n", (long long)message->message_id);
    if (write(code == 0 ? told_sent : told_failed, line, (size_t)n) != n) {
      fail("cannot write told-sent or told-failed");
    }
  }
  if (atomic_fetch_add(&results, 1) != 0) return;
  switch (mode) {
    case kDestroyInCallback:
    case kDestroyThenWait: destroy_once_queued(); break;
    case kExitInCallback:
      if (!wait_for(&all_queued, 1)) fail("the sends were not queued in time");
      exit(atomic_load(&failures) == 0 ? 0 : 1);
    case kDestroyExitInCallback: destroy_once_queued(); exit(atomic_load(&failures) == 0 ? 0 : 1);
    default: break;
  }
}

static void on_received(void* context, const VlimMessageBox* message,
                        const VlimMessageReceivedInfo* info) {
  (void)context, (void)message, (void)info;
  if (atomic_fetch_add(&received, 1) != 0 || mode != kDestroyExitInListener) return;
  destroy_once_queued();
  exit(atomic_load(&failures) == 0 ? 0 : 1);
}

/* What the disconnect was told; -1 before it was. */
static atomic_int disconnect_code = -1;

static void on_disconnected(void* context, int32_t code) {
  (void)context;
  atomic_store(&disconnect_code, code);
}

/* destroy-in-disconnecting-listener(-idle): destroys the engine from the
 * listener's own thread when it hears Disconnecting: the library ends the
 * engine on a thread of its own. The other modes leave the engine alone. */
static void on_status(void* context, int32_t status) {
  (void)context;
  if (mode != kDestroyInDisconnectingListener && mode != kDestroyInDisconnectingListenerIdle) {
    return;
  }
  if (status != 3 || atomic_exchange(&destroy_started, 1) != 0) return;
  if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
  atomic_store(&destroyed, 1);
}

static int queued_sends;

/* Registered before the library's own exit handler, so it runs after it, as
 * a host's handlers registered at its start do: every send result must have
 * come. */
static void count_results_at_exit(void) {
  const int got = atomic_load(&results);
  printf("exit_engine_host: %d of %d send results came before the host's exit handler\n", got,
         queued_sends);
  fflush(stdout);
  if (got != queued_sends) _exit(1);
}

/* When main returned, for return-while-reconnecting. */
static struct timespec returned_at;

/* Registered before the library's exit handler, so it runs after it: that
 * handler ended the engine without waiting for the logged-out link. */
static void check_exit_was_prompt(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long ms = (long)(now.tv_sec - returned_at.tv_sec) * 1000L +
                  (now.tv_nsec - returned_at.tv_nsec) / 1000000L;
  printf("exit_engine_host: the exit took %ld ms\n", ms);
  fflush(stdout);
  /* The servers never answer the Disconnect: a disconnect told 0 heard the
   * end of its link's own wait, which the exit waited for. */
  if (atomic_load(&disconnect_code) == 0) _exit(1);
}

static void* exit_soon(void* delay) {
  const struct timespec wait = {0, (long)(intptr_t)delay};
  nanosleep(&wait, NULL);
  exit(atomic_load(&failures) == 0 ? 0 : 1);
}

/* Encrypted, as real hosts have it, unless the caller asks for a plain
 * store. */
static VlimEngine* build(const char* navi, const char* ca_file, const char* tmp) {
  const char* kind = getenv("EXIT_HOST_STORE");
  const bool plain = kind != NULL && strcmp(kind, "plain") == 0;
  return peer_build_engine("exit-host", navi, ca_file, tmp, !plain);
}

int main(int argc, char** argv) {
  const char* name = getenv("EXIT_HOST_MODE");
  const size_t mode_count = sizeof kModeNames / sizeof kModeNames[0];
  size_t m = 0;
  while (name != NULL && m < mode_count && strcmp(name, kModeNames[m]) != 0) ++m;
  if (name == NULL || m == mode_count) {
    fprintf(stderr, "exit_engine_host: unknown mode '%s'\n", name != NULL ? name : "");
    return 2;
  }
  mode = (enum Mode)m;
  const int checks_results_at_exit =
      mode == kDestroyInDisconnectingListener || mode == kDestroyInDisconnectingListenerIdle;
  if ((checks_results_at_exit && atexit(count_results_at_exit) != 0) ||
      (mode == kReturnWhileReconnecting && atexit(check_exit_was_prompt) != 0)) {
    fprintf(stderr, "exit_engine_host: cannot register the exit handler\n");
    return 1;
  }
  PeerArgs args;
  if (!peer_read_args(argc, argv, "exit_engine_host", &args)) return 2;
  const char* token = args.token;
  const char* peer = args.peer;
  const char* tmp = args.tmp;
  char told_path[4096];
  snprintf(told_path, sizeof told_path, "%s/told-sent", tmp);
  told_sent = open(told_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  snprintf(told_path, sizeof told_path, "%s/told-failed", tmp);
  told_failed = open(told_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (told_sent < 0 || told_failed < 0) {
    fprintf(stderr, "exit_engine_host: cannot open %s\n", told_path);
    return 1;
  }
  engine = build(args.navi, args.ca, tmp);
  if (engine == NULL) {
    fprintf(stderr, "exit_engine_host: no engine\n");
    return 1;
  }
  if (vlim_engine_set_message_received_listener(engine, NULL, on_received) != 0 ||
      vlim_engine_set_connection_status_listener(engine, NULL, on_status) != 0) {
    fprintf(stderr, "exit_engine_host: no listeners\n");
    return 1;
  }
  vlim_engine_connect(engine, token, 60, NULL, on_connect);
  for (long i = 0; atomic_load(&connect_code) < 0 && i < kWaitSeconds * 1000L; ++i) {
    pause_a_moment();
  }
  if (atomic_load(&connect_code) != 0) {
    fprintf(stderr, "exit_engine_host: connect ended with %d\n", atomic_load(&connect_code));
    return 1;
  }
  int sends = kSends;
  switch (mode) {
    case kReturnWhileDisconnectingIdle:
    case kDestroyInDisconnectingListenerIdle: sends = 0; break;
    case kReturnWhileDisconnecting:
    case kReturnWhileReconnecting:
    case kDestroyInDisconnectingListener: sends = kSendsBeforeDisconnect; break;
    default: break;
  }
  queued_sends = sends;
  for (int i = 0; i < sends; ++i) {
    VlimMessageBox* text = vlim_malloc_message_box();
    text->conv_type = 1;
    text->target_id = (char*)peer;
    text->object_name = "VL:TxtMsg";
    text->content = "{\"content\":\"before the exit\"}";
    vlim_engine_send_message(engine, text, NULL, &calls[i], on_sent, on_saved);
    vlim_free_message_box(text);
  }
  atomic_store(&all_queued, 1);
  int ok = 1;
  switch (mode) {
    case kDestroyInCallback: ok = wait_for(&destroyed, 1); break;
    case kDestroyThenWait: ok = wait_for(&destroyed, 1) && wait_for(&results, kSends); break;
    case kNeverDestroy: ok = wait_for(&results, 1); break;
    case kExitInCallback:
    case kDestroyExitInCallback:
    case kDestroyExitInListener: {
      /* The exit comes from a callback; this wait only ends when it never
       * does. */
      atomic_int never = 0;
      (void)wait_for(&never, 1);
      fail("the callback's exit did not come");
      ok = 0;
      break;
    }
    case kExitWhileDestroying: {
      ok = wait_for(&results, 1);
      /* Between no wait and a few milliseconds, so that the exit meets
       * destroy at its different steps. */
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const intptr_t delay = (intptr_t)(now.tv_nsec % 5000000);
      pthread_t exiting;
      if (ok && pthread_create(&exiting, NULL, exit_soon, (void*)delay) == 0) {
        if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
        atomic_int never = 0;
        (void)wait_for(&never, 1);
        fail("the thread's exit did not come");
      }
      ok = 0;
      break;
    }
    case kReturnWhileDisconnecting:
    case kReturnWhileDisconnectingIdle:
      vlim_engine_disconnect(engine, VlimDisconnectMode_NoPush, NULL, on_disconnected);
      break;
    case kDestroyInDisconnectingListener:
    case kDestroyInDisconnectingListenerIdle:
      vlim_engine_disconnect(engine, VlimDisconnectMode_NoPush, NULL, on_disconnected);
      ok = wait_for(&destroyed, 1);
      break;
    case kReturnWhileReconnecting:
      vlim_engine_disconnect(engine, VlimDisconnectMode_NoPush, NULL, on_disconnected);
      vlim_engine_connect(engine, token, 60, NULL, on_connect);
      /* The connect is under way, waiting for the link's end. */
      for (int i = 0; i < 300; ++i) pause_a_moment();
      clock_gettime(CLOCK_MONOTONIC, &returned_at);
      break;
  }
  if (!ok) fprintf(stderr, "exit_engine_host: a step did not come in time\n");
  return ok && atomic_load(&failures) == 0 ? 0 : 1;
}
