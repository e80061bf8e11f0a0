/* A C11 host that returns from main while the library is writing an
 * argument-error record on the process-wide pool, whose threads are never
 * stopped: the record's developer-log call is held in the host's callback
 * until the process's exit handlers, the library's own included, have run.
 * Then the pool goes on: the record ends, the refused call's callback runs
 * and makes another refused call, whose record is written there too. The
 * process must end with 0 and without a sanitizer report. */
#define _POSIX_C_SOURCE 200809L

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vlim.h"

/* Long enough for the first backtrace of a sanitized build on a loaded
 * machine; every wait ends as soon as its stage is reached. */
#define EXIT_HOST_WAIT_SECONDS 240

enum Stage {
  kIdle,
  kRecordHeld,  /* the first record is inside the host's callback */
  kExitRan,     /* exit ran every handler registered after ours */
  kFollowUpDone /* the callback made its refused call */
};

static atomic_int stage = kIdle;
static atomic_int connect_code = -1;
static atomic_int follow_up_code = -1;

static int wait_for(int wanted) {
  const struct timespec pause = {0, 1000000};
  for (long i = 0; i < EXIT_HOST_WAIT_SECONDS * 1000L; ++i) {
    if (atomic_load(&stage) >= wanted) return 1;
    nanosleep(&pause, NULL);
  }
  return 0;
}

static void on_dev_log(uint8_t level, const char* message) {
  if (level != 1 || strncmp(message, "Error: ", 7) != 0) return;
  int idle = kIdle;
  if (!atomic_compare_exchange_strong(&stage, &idle, kRecordHeld)) return;
  if (!wait_for(kExitRan)) fputs("exit_host: exit never ran\n", stderr);
}

static void on_connect(void* context, int32_t code, const char* user_id) {
  (void)context;
  (void)user_id;
  atomic_store(&connect_code, code);
  char* version = NULL;
  atomic_store(&follow_up_code, vlim_engine_get_sdk_version(NULL, &version));
  atomic_store(&stage, kFollowUpDone);
}

/* Registered before the library made any static of its own, so it runs
 * after their exit handlers. */
static void after_library_exit_handlers(void) {
  atomic_store(&stage, kExitRan);
  if (!wait_for(kFollowUpDone)) {
    fputs("exit_host: the refused call's callback never ran\n", stderr);
    _Exit(1);
  }
  if (atomic_load(&connect_code) != VlimEngineError_InvalidArgumentEngineSync ||
      atomic_load(&follow_up_code) != VlimEngineError_InvalidArgumentEngineSync) {
    fprintf(stderr, "exit_host: codes %d and %d\n", atomic_load(&connect_code),
            atomic_load(&follow_up_code));
    _Exit(1);
  }
}

int main(void) {
  if (atexit(after_library_exit_handlers) != 0) return 1;
  vlim_dev_log_init(on_dev_log);
  vlim_engine_connect(NULL, "token", 1, NULL, on_connect);
  if (!wait_for(kRecordHeld)) {
    fputs("exit_host: no argument-error record\n", stderr);
    return 1;
  }
  return 0;
}
