/* A C11 host that loads the library at run time, twice (once with
 * EXIT_HOST_MODE=unload-once):
 *
 *   VLIM_LIBRARY=<path of libvlim.so> unload_host navi=<URL> ca=<file>
 *     token=<token> peer=<user id>
 *
 * Each time it dlopen()s the library, builds an engine with an encrypted
 * store (the same folder both times), connects, sends one text, destroys the
 * engine from main and dlclose()s the library; then it returns from main.
 * It exits 0 when every step went as the header says; the caller checks
 * that the process ended without a sanitizer report, and the store. Every
 * send told successful is written (its row id, one line) to
 * $TMPDIR/told-sent. Its files go to a new folder under $TMPDIR (else
 * /tmp), left for the caller to remove. */
#define _XOPEN_SOURCE 700

#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "peer_args.h"
#include "vlim.h"

#define kWaitSeconds 120

/* The library's functions this host calls, looked up after each load. */
struct Library {
  void* handle;
  VlimEngineBuilderParam* (*malloc_engine_builder_param)(void);
  void (*free_engine_builder_param)(VlimEngineBuilderParam*);
  int32_t (*create_engine_builder)(const VlimEngineBuilderParam*, VlimEngineBuilder**);
  int32_t (*destroy_engine_builder)(VlimEngineBuilder*);
  int32_t (*add_trusted_roots_pem)(VlimEngineBuilder*, const char*);
  int32_t (*set_navi_server)(VlimEngineBuilder*, const char* const*, int32_t);
  int32_t (*set_store_path)(VlimEngineBuilder*, const char*);
  int32_t (*set_db_encrypted)(VlimEngineBuilder*, bool);
  int32_t (*build)(VlimEngineBuilder*, VlimEngine**);
  void (*connect)(VlimEngine*, const char*, int32_t, void*, VlimConnectCallback);
  VlimMessageBox* (*malloc_message_box)(void);
  void (*free_message_box)(VlimMessageBox*);
  void (*send_message)(VlimEngine*, const VlimMessageBox*, const VlimSendMessageOption*, void*,
                       VlimMessageCallback, VlimMessageSavedCallback);
  int32_t (*destroy_engine)(VlimEngine*);
};

/* POSIX lets a function's address pass through a data pointer. */
#define LOAD(lib, field, name)                               \
  do {                                                       \
    void* found = dlsym((lib)->handle, name);                \
    if (found == NULL) {                                     \
      fprintf(stderr, "unload_host: %s is missing\n", name); \
      return 0;                                              \
    }                                                        \
    memcpy(&(lib)->field, &found, sizeof found);             \
  } while (0)

static int open_library(struct Library* lib, const char* path) {
  memset(lib, 0, sizeof *lib);
  lib->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib->handle == NULL) {
    fprintf(stderr, "unload_host: dlopen: %s\n", dlerror());
    return 0;
  }
  LOAD(lib, malloc_engine_builder_param, "vlim_malloc_engine_builder_param");
  LOAD(lib, free_engine_builder_param, "vlim_free_engine_builder_param");
  LOAD(lib, create_engine_builder, "vlim_create_engine_builder");
  LOAD(lib, destroy_engine_builder, "vlim_destroy_engine_builder");
  LOAD(lib, add_trusted_roots_pem, "vlim_engine_builder_add_trusted_roots_pem");
  LOAD(lib, set_navi_server, "vlim_engine_builder_set_navi_server");
  LOAD(lib, set_store_path, "vlim_engine_builder_set_store_path");
  LOAD(lib, set_db_encrypted, "vlim_engine_builder_set_db_encrypted");
  LOAD(lib, build, "vlim_engine_builder_build");
  LOAD(lib, connect, "vlim_engine_connect");
  LOAD(lib, malloc_message_box, "vlim_malloc_message_box");
  LOAD(lib, free_message_box, "vlim_free_message_box");
  LOAD(lib, send_message, "vlim_engine_send_message");
  LOAD(lib, destroy_engine, "vlim_destroy_engine");
  return 1;
}

static atomic_int connect_code;
static atomic_int send_code;

static void pause_a_moment(void) {
  const struct timespec tick = {0, 1000 * 1000};
  nanosleep(&tick, NULL);
}

static int wait_for_code(atomic_int* code) {
  for (long i = 0; atomic_load(code) < 0 && i < kWaitSeconds * 1000L; ++i) pause_a_moment();
  return atomic_load(code);
}

static void on_connect(void* context, int32_t code, const char* user_id) {
  (void)context, (void)user_id;
  atomic_store(&connect_code, code);
}

static void on_saved(void* context, const VlimMessageBox* message) {
  (void)context, (void)message;
}

static atomic_llong sent_id;

static void on_sent(void* context, int32_t code, const VlimMessageBox* message) {
  (void)context;
  if (message != NULL) atomic_store(&sent_id, (long long)message->message_id);
  atomic_store(&send_code, code);
}

static VlimEngine* build(const struct Library* lib, const char* navi, const char* ca_file,
                         const char* store) {
  VlimEngineBuilderParam* param = lib->malloc_engine_builder_param();
  peer_host_param(param, "unload-host");
  VlimEngineBuilder* builder = NULL;
  int32_t code = lib->create_engine_builder(param, &builder);
  lib->free_engine_builder_param(param);
  if (code != 0) return NULL;
  const char* pem = peer_read_file(ca_file);
  const char* servers[1] = {navi};
  code = pem == NULL ? -1 : lib->add_trusted_roots_pem(builder, pem);
  if (code == 0) code = lib->set_navi_server(builder, servers, 1);
  if (code == 0) code = lib->set_store_path(builder, store);
  if (code == 0) code = lib->set_db_encrypted(builder, true);
  if (code != 0) {
    lib->destroy_engine_builder(builder);
    return NULL;
  }
  VlimEngine* built = NULL;
  return lib->build(builder, &built) == 0 ? built : NULL;
}

/* One load: build, connect, send, destroy, unload. */
static int use_once(const char* path, const char* store, const char* navi, const char* ca,
                    const char* token, const char* peer, FILE* told_sent) {
  struct Library lib;
  if (!open_library(&lib, path)) return 0;
  VlimEngine* engine = build(&lib, navi, ca, store);
  if (engine == NULL) {
    fprintf(stderr, "unload_host: no engine\n");
    return 0;
  }
  atomic_store(&connect_code, -1);
  atomic_store(&send_code, -1);
  lib.connect(engine, token, 60, NULL, on_connect);
  int ok = wait_for_code(&connect_code) == 0;
  if (ok) {
    VlimMessageBox* text = lib.malloc_message_box();
    text->conv_type = 1;
    text->target_id = (char*)peer;
    text->object_name = "VL:TxtMsg";
    text->content = "{\"content\":\"before the unload\"}";
    lib.send_message(engine, text, NULL, NULL, on_sent, on_saved);
    lib.free_message_box(text);
    ok = wait_for_code(&send_code) == 0;
    if (ok) fprintf(told_sent, "%lld\n", atomic_load(&sent_id));
  }
  if (!ok) {
    fprintf(stderr, "unload_host: connect %d, send %d\n", atomic_load(&connect_code),
            atomic_load(&send_code));
  }
  if (lib.destroy_engine(engine) != 0) ok = 0;
  if (dlclose(lib.handle) != 0) {
    fprintf(stderr, "unload_host: dlclose: %s\n", dlerror());
    ok = 0;
  }
  return ok;
}

int main(int argc, char** argv) {
  const char* path = getenv("VLIM_LIBRARY");
  PeerArgs args;
  if (!peer_read_args(argc, argv, "unload_host", &args)) return 2;
  if (path == NULL) {
    fprintf(stderr, "unload_host: VLIM_LIBRARY is needed\n");
    return 2;
  }
  const char* navi = args.navi;
  const char* ca = args.ca;
  const char* token = args.token;
  const char* peer = args.peer;
  /* Both loads use one store: the second finds what the first left. */
  const char* tmp = args.tmp;
  char store[4096];
  char told_path[4096];
  snprintf(store, sizeof store, "%s/unload-host-XXXXXX", tmp);
  snprintf(told_path, sizeof told_path, "%s/told-sent", tmp);
  FILE* told_sent = fopen(told_path, "w");
  if (mkdtemp(store) == NULL || told_sent == NULL) {
    fprintf(stderr, "unload_host: cannot make its files under %s\n", tmp);
    return 1;
  }
  const char* mode = getenv("EXIT_HOST_MODE");
  const int rounds = mode != NULL && strcmp(mode, "unload-once") == 0 ? 1 : 2;
  int ok = 1;
  for (int round = 1; round <= rounds && ok; ++round) {
    ok = use_once(path, store, navi, ca, token, peer, told_sent);
    if (!ok) fprintf(stderr, "unload_host: round %d failed\n", round);
  }
  return fclose(told_sent) == 0 && ok ? 0 : 1;
}
