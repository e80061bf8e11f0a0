/* A C11 host that ends its process while an engine, or the engine's
 * teardown, still runs, as the header allows:
 *
 *   EXIT_HOST_MODE=<mode> exit_engine_host navi=<URL> ca=<file> token=<token>
 *     peer=<user id>
 *
 * It connects, queues kSends texts to the peer and then, by the mode:
 *   destroy-in-callback  destroys the engine inside the first send result
 *                        (the teardown goes to the library's own thread)
 *                        and returns from main at once;
 *   destroy-then-wait    the same, but returns only once every send result
 *                        has come;
 *   never-destroy        returns from main after the first send result,
 *                        the engine never destroyed, the rest in flight.
 * Its files go to a new folder under $TMPDIR (else /tmp), left for the
 * caller to remove. It exits 0 when the steps went as above; the caller
 * checks that the process ended without a sanitizer report. */
#define _XOPEN_SOURCE 700

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vlim.h"

#define kAppKey "c-host-app-key"
#define kSends 50
#define kWaitSeconds 120

enum Mode { kDestroyInCallback, kDestroyThenWait, kNeverDestroy };

static enum Mode mode;
static VlimEngine* engine;
static atomic_int connect_code = -1;
static atomic_int all_queued;
static atomic_int destroyed;
static atomic_int results;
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

static void on_connect(void* context, int32_t code, const char* user_id) {
  (void)context, (void)user_id;
  atomic_store(&connect_code, code);
}

static void on_saved(void* context, const VlimMessageBox* message) {
  (void)context, (void)message;
}

static void on_sent(void* context, int32_t code, const VlimMessageBox* message) {
  (void)code, (void)message;
  atomic_int* seen = context;
  if (atomic_fetch_add(seen, 1) != 0) {
    fprintf(stderr, "exit_engine_host: a send result came twice\n");
    atomic_fetch_add(&failures, 1);
  }
  if (atomic_fetch_add(&results, 1) != 0 || mode == kNeverDestroy) return;
  /* The handle is the host's until destroy: no send may still be queuing. */
  if (!wait_for(&all_queued, 1)) atomic_fetch_add(&failures, 1);
  if (vlim_destroy_engine(engine) != 0) atomic_fetch_add(&failures, 1);
  atomic_store(&destroyed, 1);
}

static char* read_file(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  static char text[1 << 16];
  const size_t n = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[n] = '\0';
  return text;
}

static VlimEngine* build(const char* navi, const char* ca_file) {
  static VlimSDKVersion versions[1] = {{"exit-host", "1.0"}};
  static char store[4096];
  const char* tmp = getenv("TMPDIR");
  snprintf(store, sizeof store, "%s/exit-host-XXXXXX", tmp != NULL && *tmp ? tmp : "/tmp");
  if (mkdtemp(store) == NULL) return NULL;
  VlimEngineBuilderParam* param = vlim_malloc_engine_builder_param();
  param->app_key = kAppKey;
  param->platform = VlimPlatform_Linux;
  param->device_id = "exit-host-device";
  param->package_name = "com.example.exit";
  param->sdk_version = param->app_version = "1.0";
  param->device_model = param->device_manufacturer = param->os_version = "linux";
  param->sdk_versions = versions;
  param->sdk_version_count = 1;
  VlimEngineBuilder* builder = NULL;
  int32_t code = vlim_create_engine_builder(param, &builder);
  vlim_free_engine_builder_param(param);
  if (code != 0) return NULL;
  const char* pem = read_file(ca_file);
  const char* servers[1] = {navi};
  code = pem == NULL ? -1 : vlim_engine_builder_add_trusted_roots_pem(builder, pem);
  if (code == 0) code = vlim_engine_builder_set_navi_server(builder, servers, 1);
  if (code == 0) code = vlim_engine_builder_set_store_path(builder, store);
  if (code != 0) {
    vlim_destroy_engine_builder(builder);
    return NULL;
  }
  VlimEngine* built = NULL;
  return vlim_engine_builder_build(builder, &built) == 0 ? built : NULL;
}

static const char* value_of(int argc, char** argv, const char* key) {
  const size_t n = strlen(key);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], key, n) == 0) return argv[i] + n;
  }
  return NULL;
}

int main(int argc, char** argv) {
  const char* name = getenv("EXIT_HOST_MODE");
  if (name == NULL) name = "";
  if (strcmp(name, "destroy-in-callback") == 0) {
    mode = kDestroyInCallback;
  } else if (strcmp(name, "destroy-then-wait") == 0) {
    mode = kDestroyThenWait;
  } else if (strcmp(name, "never-destroy") == 0) {
    mode = kNeverDestroy;
  } else {
    fprintf(stderr, "exit_engine_host: unknown mode '%s'\n", name);
    return 2;
  }
  const char* navi = value_of(argc, argv, "navi=");
  const char* ca = value_of(argc, argv, "ca=");
  const char* token = value_of(argc, argv, "token=");
  const char* peer = value_of(argc, argv, "peer=");
  if (navi == NULL || ca == NULL || token == NULL || peer == NULL) {
    fprintf(stderr, "exit_engine_host: navi=, ca=, token= and peer= are needed\n");
    return 2;
  }
  engine = build(navi, ca);
  if (engine == NULL) {
    fprintf(stderr, "exit_engine_host: no engine\n");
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
  for (int i = 0; i < kSends; ++i) {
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
    case kDestroyInCallback:
      ok = wait_for(&destroyed, 1);
      break;
    case kDestroyThenWait:
      ok = wait_for(&destroyed, 1) && wait_for(&results, kSends);
      break;
    case kNeverDestroy:
      ok = wait_for(&results, 1);
      break;
  }
  if (!ok) fprintf(stderr, "exit_engine_host: a step did not come in time\n");
  return ok && atomic_load(&failures) == 0 ? 0 : 1;
}
