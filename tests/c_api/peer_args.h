/* What the single-file hosts that run beside the peer servers share: the
 * servers' values from the arguments run_with_peers passes, the test CA's
 * file read whole, the builder's parameters of a Linux host and, for hosts
 * linked against the library, the engine built of them. */
#ifndef VLIM_TESTS_PEER_ARGS_H
#define VLIM_TESTS_PEER_ARGS_H

#include <libgen.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "vlim.h"

/* The app key the peer servers' user is known under. */
#define PEER_APP_KEY "c-host-app-key"

/* The value of the argument "key...", or null. */
static inline const char* peer_arg(int argc, char** argv, const char* key) {
  const size_t n = strlen(key);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], key, n) == 0) return argv[i] + n;
  }
  return NULL;
}

/* The servers' values every host takes, and the folder for its files. */
typedef struct PeerArgs {
  const char* navi;
  const char* ca;
  const char* token;
  const char* peer;
  const char* tmp; /* $TMPDIR, else /tmp */
} PeerArgs;

/* Reads them for the host `name`; false, with a line on standard error,
 * when one of the servers' values is missing. */
static inline bool peer_read_args(int argc, char** argv, const char* name, PeerArgs* out) {
  out->navi = peer_arg(argc, argv, "navi=");
  out->ca = peer_arg(argc, argv, "ca=");
  out->token = peer_arg(argc, argv, "token=");
  out->peer = peer_arg(argc, argv, "peer=");
  out->tmp = getenv("TMPDIR");
  if (out->tmp == NULL || *out->tmp == '\0') out->tmp = "/tmp";
  if (out->navi != NULL && out->ca != NULL && out->token != NULL && out->peer != NULL) return true;
  fprintf(stderr, "%s: navi=, ca=, token= and peer= are needed\n", name);
  return false;
}

/* Sleeps `ms` milliseconds (a host defines _XOPEN_SOURCE 700 before its
 * first include). */
static inline void peer_pause_ms(long ms) {
  const struct timespec tick = {ms / 1000, (ms % 1000) * 1000 * 1000};
  nanosleep(&tick, NULL);
}

/* The servers' folder, which holds the certificate file `ca` and the
 * records they write, into `out`. */
static inline void peer_servers_folder(const char* ca, char* out, size_t size) {
  char copy[4096];
  snprintf(copy, sizeof copy, "%s", ca);
  snprintf(out, size, "%s", dirname(copy));
}

/* Milliseconds of the monotonic clock. */
static inline double peer_now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

/* The code of the connect peer_connect started last, -1 until it ends. */
static inline atomic_int* peer_connect_code(void) {
  static atomic_int code = -1;
  return &code;
}

static inline void peer_on_connect(void* context, int32_t code, const char* user_id) {
  (void)context, (void)user_id;
  atomic_store(peer_connect_code(), code);
}

/* Connects `engine` with `token` (that connect's own time-out `seconds`)
 * and waits for its callback: its code, or -1 when `seconds` pass first.
 * One at a time. */
static inline int peer_connect(VlimEngine* engine, const char* token, int seconds) {
  atomic_store(peer_connect_code(), -1);
  vlim_engine_connect(engine, token, seconds, NULL, peer_on_connect);
  for (long i = 0; atomic_load(peer_connect_code()) < 0 && i < seconds * 1000L; ++i) {
    peer_pause_ms(1);
  }
  return atomic_load(peer_connect_code());
}

/* Whether the working folder, and with it an engine's default file folder
 * ("./"), is `tmp` (the run's own folder), so that no other process runs
 * downloads there: another run of the same host, downloading the same
 * user's messages, holds their owner's lock while it runs, and this run's
 * downloads would then be told 33202 as the header says. */
static inline bool peer_in_own_folder(const char* tmp) {
  char here[PATH_MAX];
  char own[PATH_MAX];
  return realpath(".", here) != NULL && realpath(tmp, own) != NULL && strcmp(here, own) == 0;
}

/* Appends `line` to <tmp>/<user>/<name>, where a store check that follows
 * the run reads what the host was told of that user's store (see
 * exit_store_check.cpp); false when it cannot. */
static inline bool peer_tell(const char* tmp, const char* user, const char* name,
                             const char* line) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", tmp, user);
  (void)mkdir(path, 0700);
  snprintf(path, sizeof path, "%s/%s/%s", tmp, user, name);
  FILE* file = fopen(path, "a");
  if (file == NULL) return false;
  const bool written = fputs(line, file) >= 0;
  return fclose(file) == 0 && written;
}

/* Waits until `*value` reaches `wanted`; false when `seconds` pass first. */
static inline bool peer_wait_for(atomic_int* value, int wanted, int seconds) {
  for (long i = 0; i < seconds * 1000L; ++i) {
    if (atomic_load(value) >= wanted) return true;
    peer_pause_ms(1);
  }
  return false;
}

/* What peer_read_message read. */
typedef struct PeerReadBack {
  atomic_int calls;
  atomic_int code;
  int found;
  int status;
  char content[4200];
} PeerReadBack;

static inline void peer_on_read_back(void* context, int32_t code, const VlimMessageBox* message) {
  PeerReadBack* r = context;
  r->found = message != NULL;
  r->status = message != NULL ? message->sent_status : -1;
  snprintf(r->content, sizeof r->content, "%s",
           message != NULL && message->content != NULL ? message->content : "");
  atomic_store(&r->code, code);
  atomic_fetch_add(&r->calls, 1);
}

/* The stored message `row` of the user whose store `engine` has open, as
 * vlim_engine_get_local_message_by_id reads it, into `out`; false when the
 * call failed, found none or did not answer within `seconds`. One at a
 * time. */
static inline bool peer_read_message(VlimEngine* engine, long long row, int seconds,
                                     PeerReadBack* out) {
  atomic_store(&out->calls, 0);
  vlim_engine_get_local_message_by_id(engine, row, out, peer_on_read_back);
  return peer_wait_for(&out->calls, 1, seconds) && atomic_load(&out->code) == 0 && out->found;
}

/* The file's text (up to 64 KiB) in a buffer of its own, or null. */
static inline const char* peer_read_file(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  static char text[1 << 16];
  const size_t n = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[n] = '\0';
  return text;
}

/* Fills `param` for the host `name` (its device id, package and SDK name). */
static inline void peer_host_param(VlimEngineBuilderParam* param, char* name) {
  static VlimSDKVersion versions[1];
  versions[0].name = name;
  versions[0].version = "1.0";
  param->app_key = PEER_APP_KEY;
  param->platform = VlimPlatform_Linux;
  param->device_id = name;
  param->package_name = name;
  param->sdk_version = param->app_version = "1.0";
  param->device_model = param->device_manufacturer = param->os_version = "linux";
  param->sdk_versions = versions;
  param->sdk_version_count = 1;
}

/* An engine of the host `name` for the servers at `navi`, trusting the
 * roots in `ca_file`, keeping its files in a new folder
 * "<tmp>/<name>-XXXXXX", its store encrypted when `encrypted`; null when it
 * cannot be built. */
static inline VlimEngine* peer_build_engine_at(char* name, const char* navi, const char* ca_file,
                                               const char* store, bool encrypted);
static inline VlimEngine* peer_build_engine_in(char* name, const char* navi, const char* ca_file,
                                               const char* store, const char* files,
                                               bool encrypted);
static inline VlimEngine* peer_build_engine(char* name, const char* navi, const char* ca_file,
                                            const char* tmp, bool encrypted) {
  static char store[4096];
  snprintf(store, sizeof store, "%s/%s-XXXXXX", tmp, name);
  if (mkdtemp(store) == NULL) return NULL;
  return peer_build_engine_at(name, navi, ca_file, store, encrypted);
}

/* The same, keeping its files in the folder `store` (one an earlier engine
 * of the host kept its files in, for a host that builds its engine again). */
static inline VlimEngine* peer_build_engine_at(char* name, const char* navi, const char* ca_file,
                                               const char* store, bool encrypted) {
  return peer_build_engine_in(name, navi, ca_file, store, NULL, encrypted);
}

/* The same, its file folder (downloads) `files` when not null. */
static inline VlimEngine* peer_build_engine_in(char* name, const char* navi, const char* ca_file,
                                               const char* store, const char* files,
                                               bool encrypted) {
  VlimEngineBuilderParam* param = vlim_malloc_engine_builder_param();
  peer_host_param(param, name);
  VlimEngineBuilder* builder = NULL;
  int32_t code = vlim_create_engine_builder(param, &builder);
  vlim_free_engine_builder_param(param);
  if (code != 0) return NULL;
  const char* pem = peer_read_file(ca_file);
  const char* servers[1] = {navi};
  code = pem == NULL ? -1 : vlim_engine_builder_add_trusted_roots_pem(builder, pem);
  if (code == 0) code = vlim_engine_builder_set_navi_server(builder, servers, 1);
  if (code == 0) code = vlim_engine_builder_set_store_path(builder, store);
  if (code == 0) code = vlim_engine_builder_set_db_encrypted(builder, encrypted);
  if (code == 0 && files != NULL) code = vlim_engine_builder_set_file_path(builder, files);
  if (code != 0) {
    vlim_destroy_engine_builder(builder);
    return NULL;
  }
  VlimEngine* built = NULL;
  return vlim_engine_builder_build(builder, &built) == 0 ? built : NULL;
}

#endif
