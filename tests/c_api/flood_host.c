/* A C11 host that keeps publishes flowing into the peer servers until they
 * end:
 *
 *   flood_host navi=<URL> ca=<file> token=<token> peer=<user id>
 *
 * It connects, then sends texts to the peer, kInFlight unanswered at most,
 * and prints "flooding" once kSentBeforeMark of them were acknowledged, so
 * that its caller can end the servers while acknowledgements and the peer's
 * pushes are on their way. The first send that fails (the servers went)
 * ends the flood: it destroys the engine and exits 0. It exits 1 when the
 * connect fails, when no send fails within kWaitSeconds, or when a result
 * comes twice. Its files go to a new folder under $TMPDIR (else /tmp), left
 * for the caller to remove. */
#define _XOPEN_SOURCE 700

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "peer_args.h"
#include "vlim.h"

#define kInFlight 256
#define kSentBeforeMark 20
#define kWaitSeconds 120
/* Each send's own result counter: a result that comes twice is a fault. */
#define kMaxSends 100000

static atomic_int connect_code = -1;
static atomic_int succeeded;
static atomic_int failed;
static atomic_int results;
static atomic_int twice;
static atomic_char seen[kMaxSends];

static void pause_a_moment(void) {
  const struct timespec tick = {0, 1000 * 1000};
  nanosleep(&tick, NULL);
}

static void on_connect(void* context, int32_t code, const char* user_id) {
  (void)context, (void)user_id;
  atomic_store(&connect_code, code);
}

static void on_sent(void* context, int32_t code, const VlimMessageBox* message) {
  (void)message;
  atomic_char* mine = context;
  if (atomic_fetch_add(mine, 1) != 0) atomic_store(&twice, 1);
  atomic_fetch_add(code == 0 ? &succeeded : &failed, 1);
  atomic_fetch_add(&results, 1);
}

int main(int argc, char** argv) {
  PeerArgs args;
  if (!peer_read_args(argc, argv, "flood_host", &args)) return 2;
  const char* token = args.token;
  const char* peer = args.peer;
  VlimEngine* engine = peer_build_engine("flood-host", args.navi, args.ca, args.tmp, false);
  if (engine == NULL) {
    fprintf(stderr, "flood_host: no engine\n");
    return 1;
  }
  vlim_engine_connect(engine, token, 60, NULL, on_connect);
  for (long i = 0; atomic_load(&connect_code) < 0 && i < kWaitSeconds * 1000L; ++i) {
    pause_a_moment();
  }
  if (atomic_load(&connect_code) != 0) {
    fprintf(stderr, "flood_host: connect ended with %d\n", atomic_load(&connect_code));
    vlim_destroy_engine(engine);
    return 1;
  }
  int sends = 0;
  int marked = 0;
  const time_t until = time(NULL) + kWaitSeconds;
  while (atomic_load(&failed) == 0 && time(NULL) < until && sends < kMaxSends) {
    if (!marked && atomic_load(&succeeded) >= kSentBeforeMark) {
      printf("flooding\n");
      fflush(stdout);
      marked = 1;
    }
    if (sends - atomic_load(&results) >= kInFlight) {
      pause_a_moment();
      continue;
    }
    VlimMessageBox* text = vlim_malloc_message_box();
    text->conv_type = 1;
    text->target_id = (char*)peer;
    text->object_name = "VL:TxtMsg";
    text->content = "{\"content\":\"a flood\"}";
    vlim_engine_send_message(engine, text, NULL, &seen[sends], on_sent, NULL);
    vlim_free_message_box(text);
    ++sends;
  }
  const int ended_by_failure = atomic_load(&failed) > 0;
  if (vlim_destroy_engine(engine) != 0) fprintf(stderr, "flood_host: destroy failed\n");
  printf("flood_host: %d sends, %d acknowledged, %d failed\n", sends, atomic_load(&succeeded),
         atomic_load(&failed));
  if (!ended_by_failure) fprintf(stderr, "flood_host: no send failed within %d s\n", kWaitSeconds);
  if (atomic_load(&twice)) fprintf(stderr, "flood_host: a send result came twice\n");
  return ended_by_failure && !atomic_load(&twice) ? 0 : 1;
}
