/* A small host of the vlim engine, in plain C11 against vlim.h.
 *
 *   demo_host navi=<URL> ca=<file> token=<login token> peer=<user id>
 *
 * (the values the local test servers print; other key=value arguments are
 * ignored). It builds an engine that trusts the root certificate in <file>,
 * connects with the token, sends "hello from the demo" to the peer, waits
 * for one received message, pulls the conversation's history from the
 * server, then disconnects and destroys the engine. It prints one line per
 * step and exits 0 only when every step succeeded within 30 seconds. */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <ftw.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vlim.h"

/* The app key the local test servers know. */
#define DEMO_APP_KEY "c-host-app-key"
#define DEMO_TEXT "hello from the demo"
#define DEMO_SECONDS 30
#define DEMO_HISTORY_COUNT 20

/* What the engine's callbacks reported, under one lock. */
struct Demo {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  struct timespec deadline;
  int connected;
  int32_t connect_code;
  char user_id[128];
  int sent;
  int32_t send_code;
  char sent_uid[128];
  int received;
  char received_text[256];
  int history_done;
  int32_t history_code;
  int history_count;
  char history[DEMO_HISTORY_COUNT][256];
  int disconnected;
};

static struct Demo demo = {.mutex = PTHREAD_MUTEX_INITIALIZER,
                           .changed = PTHREAD_COND_INITIALIZER};

/* Waits until `*flag` is set or the demo's deadline passed; 1 when set. */
static int wait_for(const int* flag) {
  pthread_mutex_lock(&demo.mutex);
  while (!*flag) {
    if (pthread_cond_timedwait(&demo.changed, &demo.mutex, &demo.deadline) == ETIMEDOUT) break;
  }
  const int set = *flag;
  pthread_mutex_unlock(&demo.mutex);
  return set;
}

static void raise_flag(int* flag) {
  *flag = 1;
  pthread_cond_broadcast(&demo.changed);
  pthread_mutex_unlock(&demo.mutex);
}

static void copy_text(char* out, size_t size, const char* text) {
  snprintf(out, size, "%s", text == NULL ? "" : text);
}

/* The text of a text message's content, {"content":"..."}, with the simple
 * escapes undone; the whole content when it has no such member. */
static void text_of_content(char* out, size_t size, const char* content) {
  static const char key[] = "\"content\":\"";
  const char* at = content == NULL ? NULL : strstr(content, key);
  if (at == NULL) {
    copy_text(out, size, content);
    return;
  }
  at += sizeof key - 1;
  size_t n = 0;
  for (; *at != '\0' && *at != '"' && n + 1 < size; ++at) {
    if (*at == '\\' && at[1] != '\0') ++at;
    out[n++] = *at;
  }
  out[n] = '\0';
}

static void on_dev_log(uint8_t level, const char* message) {
  if (level == 1) fprintf(stderr, "demo: engine error: %s\n", message);
}

static void on_connect(void* context, int32_t code, const char* user_id) {
  (void)context;
  pthread_mutex_lock(&demo.mutex);
  demo.connect_code = code;
  copy_text(demo.user_id, sizeof demo.user_id, user_id);
  raise_flag(&demo.connected);
}

static void on_sent(void* context, int32_t code, const VlimMessageBox* message) {
  (void)context;
  pthread_mutex_lock(&demo.mutex);
  demo.send_code = code;
  copy_text(demo.sent_uid, sizeof demo.sent_uid, message == NULL ? NULL : message->message_uid);
  raise_flag(&demo.sent);
}

/* The message as it was prepared for sending: nothing to do here. */
static void on_stored(void* context, const VlimMessageBox* message) {
  (void)context;
  (void)message;
}

static void on_received(void* context, const VlimMessageBox* message,
                        const VlimMessageReceivedInfo* info) {
  (void)context;
  (void)info;
  pthread_mutex_lock(&demo.mutex);
  if (demo.received) {
    pthread_mutex_unlock(&demo.mutex);
    return;
  }
  text_of_content(demo.received_text, sizeof demo.received_text, message->content);
  raise_flag(&demo.received);
}

static void on_history(void* context, int32_t code, const VlimMessageBox* messages,
                       int32_t count) {
  (void)context;
  pthread_mutex_lock(&demo.mutex);
  demo.history_code = code;
  demo.history_count = count;
  for (int32_t i = 0; i < count && i < DEMO_HISTORY_COUNT; ++i) {
    text_of_content(demo.history[i], sizeof demo.history[i], messages[i].content);
  }
  raise_flag(&demo.history_done);
}

static void on_disconnect(void* context, int32_t code) {
  (void)context;
  (void)code;
  pthread_mutex_lock(&demo.mutex);
  raise_flag(&demo.disconnected);
}

/* The whole text of a file, from malloc; null when it cannot be read. */
static char* read_file(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  char* text = NULL;
  size_t size = 0;
  for (;;) {
    char* grown = realloc(text, size + 4097);
    if (grown == NULL) {
      free(text);
      fclose(file);
      return NULL;
    }
    text = grown;
    const size_t n = fread(text + size, 1, 4096, file);
    size += n;
    if (n < 4096) break;
  }
  fclose(file);
  text[size] = '\0';
  return text;
}

static int remove_entry(const char* path, const struct stat* info, int flag, struct FTW* ftw) {
  (void)info, (void)flag, (void)ftw;
  return remove(path);
}

/* An engine for the servers at `navi`, trusting the roots in `ca_file`,
 * keeping its files in `store`; null (after a line) when it cannot be
 * built. */
static VlimEngine* build_engine(const char* navi, const char* ca_file, const char* store) {
  static VlimSDKVersion versions[1] = {{"demo", "1.0"}};
  VlimEngineBuilderParam* param = vlim_malloc_engine_builder_param();
  param->app_key = DEMO_APP_KEY;
  param->platform = VlimPlatform_Linux;
  param->device_id = "demo-device";
  param->package_name = "com.example.demo";
  param->sdk_version = "1.0";
  param->device_model = "demo";
  param->device_manufacturer = "demo";
  param->os_version = "linux";
  param->sdk_versions = versions;
  param->sdk_version_count = 1;
  param->app_version = "1.0";
  VlimEngineBuilder* builder = NULL;
  int32_t code = vlim_create_engine_builder(param, &builder);
  vlim_free_engine_builder_param(param);
  if (code != 0) {
    printf("demo: builder refused: %d\n", code);
    return NULL;
  }
  char* pem = read_file(ca_file);
  const char* servers[1] = {navi};
  code = pem == NULL ? VlimEngineError_InvalidArgumentTrustedRoots
                     : vlim_engine_builder_add_trusted_roots_pem(builder, pem);
  free(pem);
  if (code == 0) code = vlim_engine_builder_set_navi_server(builder, servers, 1);
  if (code == 0) code = vlim_engine_builder_set_store_path(builder, store);
  if (code != 0) {
    printf("demo: builder setting refused: %d\n", code);
    vlim_destroy_engine_builder(builder);
    return NULL;
  }
  VlimEngine* engine = NULL;
  code = vlim_engine_builder_build(builder, &engine);
  if (code != 0) {
    printf("demo: build failed: %d\n", code);
    return NULL;
  }
  return engine;
}

/* Sends the demo text to `peer`: 1 once the server acknowledged it. */
static int send_text(VlimEngine* engine, const char* peer) {
  VlimMessageBox* box = vlim_malloc_message_box();
  box->conv_type = 1;
  box->target_id = (char*)peer;
  box->object_name = "VL:TxtMsg";
  box->content = "{\"content\":\"" DEMO_TEXT "\"}";
  vlim_engine_send_message(engine, box, NULL, NULL, on_sent, on_stored);
  vlim_free_message_box(box);
  if (!wait_for(&demo.sent)) {
    printf("demo: the send did not end within %d s\n", DEMO_SECONDS);
    return 0;
  }
  if (demo.send_code != 0) {
    printf("demo: send failed: %d\n", demo.send_code);
    return 0;
  }
  printf("sent message uid: %s\n", demo.sent_uid);
  return 1;
}

/* Every step after the build; 1 when all succeeded. */
static int session(VlimEngine* engine, const char* token, const char* peer) {
  if (vlim_engine_set_message_received_listener(engine, NULL, on_received) != 0) {
    printf("demo: the message listener was refused\n");
    return 0;
  }
  vlim_engine_connect(engine, token, DEMO_SECONDS, NULL, on_connect);
  if (!wait_for(&demo.connected)) {
    printf("demo: the connect did not end within %d s\n", DEMO_SECONDS);
    return 0;
  }
  if (demo.connect_code != 0) {
    printf("connect failed: %d\n", demo.connect_code);
    return 0;
  }
  printf("connected user id: %s\n", demo.user_id);

  int ok = send_text(engine, peer);
  if (ok && wait_for(&demo.received)) {
    printf("received text: %s\n", demo.received_text);
  } else if (ok) {
    printf("demo: no message came within %d s\n", DEMO_SECONDS);
    ok = 0;
  }
  if (ok) {
    vlim_engine_get_remote_history_messages(engine, 1, peer, NULL, 0, DEMO_HISTORY_COUNT, 0, 0,
                                            NULL, on_history);
    if (!wait_for(&demo.history_done)) {
      printf("demo: the history did not come within %d s\n", DEMO_SECONDS);
      ok = 0;
    } else if (demo.history_code != 0) {
      printf("demo: history failed: %d\n", demo.history_code);
      ok = 0;
    } else {
      printf("history messages: %d\n", demo.history_count);
      for (int i = 0; i < demo.history_count && i < DEMO_HISTORY_COUNT; ++i) {
        printf("history text: %s\n", demo.history[i]);
      }
      ok = demo.history_count > 0;
    }
  }
  vlim_engine_disconnect(engine, VlimDisconnectMode_NoPush, NULL, on_disconnect);
  if (!wait_for(&demo.disconnected)) {
    printf("demo: the disconnect did not end within %d s\n", DEMO_SECONDS);
    ok = 0;
  }
  return ok;
}

int main(int argc, char** argv) {
  const char* navi = NULL;
  const char* ca_file = NULL;
  const char* token = NULL;
  const char* peer = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "navi=", 5) == 0) navi = argv[i] + 5;
    if (strncmp(argv[i], "ca=", 3) == 0) ca_file = argv[i] + 3;
    if (strncmp(argv[i], "token=", 6) == 0) token = argv[i] + 6;
    if (strncmp(argv[i], "peer=", 5) == 0) peer = argv[i] + 5;
  }
  if (navi == NULL || ca_file == NULL || token == NULL || peer == NULL) {
    fprintf(stderr, "usage: demo_host navi=<URL> ca=<file> token=<token> peer=<user id>\n");
    return 2;
  }
  /* Developer records go to the callback only: errors are printed there. */
  setenv("VLIM_LOG_LEVEL", "off", 0);
  vlim_dev_log_init(on_dev_log);
  clock_gettime(CLOCK_REALTIME, &demo.deadline);
  demo.deadline.tv_sec += DEMO_SECONDS;

  char store[] = "/tmp/vlim-demo-XXXXXX";
  if (mkdtemp(store) == NULL) {
    printf("demo: no store folder: %s\n", strerror(errno));
    return 1;
  }
  VlimEngine* engine = build_engine(navi, ca_file, store);
  int ok = 0;
  if (engine != NULL) {
    ok = session(engine, token, peer);
    const int32_t destroyed = vlim_destroy_engine(engine);
    if (destroyed != 0) {
      printf("demo: destroy failed: %d\n", destroyed);
      ok = 0;
    }
  }
  nftw(store, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  printf(ok ? "demo: every step succeeded\n" : "demo: failed\n");
  return ok ? 0 : 1;
}
