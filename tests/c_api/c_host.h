/* What the files of the C host program share: the check that counts
 * failures, the peer servers' values, and a latch the engine's callbacks
 * raise while the host waits with a deadline. Each area of the interface has
 * a file of its own that drives the connected engine. */
#ifndef VLIM_TESTS_C_HOST_H
#define VLIM_TESTS_C_HOST_H

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>

#include "vlim.h"

/* Checks may fail on engine threads inside callbacks. */
extern atomic_int failures;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      atomic_fetch_add(&failures, 1);                                          \
    }                                                                          \
  } while (0)

/* The values of the peer servers' line, when the program runs beside them
 * (run_with_peers passes them as arguments). */
struct Peers {
  const char* navi;
  const char* ca_file;
  const char* http;
  const char* token;
  const char* peer;
  const char* app_key;
};

/* A count of callback calls the host waits for. */
struct HostLatch {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  int count;
};
#define HOST_LATCH_INIT \
  { PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0 }

void host_latch_raise(struct HostLatch* latch);
/* 1 once the latch was raised `count` times, 0 when `seconds` passed first. */
int host_latch_wait(struct HostLatch* latch, int count, int seconds);
void host_conversations(VlimEngine* engine, const struct Peers* peers);

/* Chat rooms, public services, call signalling and push switches. */
void host_chatrooms(VlimEngine* engine, const struct Peers* peers);
void host_messages(VlimEngine* engine, const struct Peers* peers);
/* Every message the message-received listener hears. */
void host_message_received(const VlimMessageBox* message);
void host_store(VlimEngine* engine, const struct Peers* peers);

#endif
