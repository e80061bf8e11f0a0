/* A small host of the vlim engine, in plain C11 against vlim.h.
 *
 *   demo_host navi=<URL> ca=<file> token=<login token> peer=<user id>
 *             app_key=<app key>
 *
 * (the values the local test servers print; other key=value arguments are
 * ignored). It builds an engine of the app key that trusts the root
 * certificate in <file> and keeps its files in a new folder under $TMPDIR
 * (else /tmp), connects with the token, sends "hello from the demo" to the
 * peer, waits for one received message, shows the conversation's history,
 * then disconnects and destroys the engine. It prints one line per step, a
 * failure with its code and what the code means, and exits 0 only when
 * every step succeeded within 30 seconds. SIGINT, SIGTERM or SIGHUP stop it
 * at once: it destroys the engine, removes its folder, prints the line
 * "demo: stopped by signal <number>" and dies of that signal. It prints
 * nothing else: the engine's developer log goes to standard output only
 * when VLIM_LOG_LEVEL names its level. */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vlim.h"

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
  int history_has_sent;
  int disconnected;
  int stopped_by; /* the signal that stops the demo, or 0 */
};

static struct Demo demo = {.mutex = PTHREAD_MUTEX_INITIALIZER, .changed = PTHREAD_COND_INITIALIZER};

/* Waits until `*flag` is set, the demo's deadline passed or a signal stops
 * the demo; 1 when set. */
static int wait_for(const int* flag) {
  pthread_mutex_lock(&demo.mutex);
  while (!*flag && demo.stopped_by == 0) {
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

/* The signal that stopped the demo, or 0. */
static int stopped_by(void) {
  pthread_mutex_lock(&demo.mutex);
  const int sig = demo.stopped_by;
  pthread_mutex_unlock(&demo.mutex);
  return sig;
}

/* Takes the stop signals, which every other thread blocks, and ends every
 * wait of the demo at the first. */
static void* watch_signals(void* signals) {
  int sig = 0;
  if (sigwait((const sigset_t*)signals, &sig) != 0) return NULL;
  pthread_mutex_lock(&demo.mutex);
  demo.stopped_by = sig;
  pthread_cond_broadcast(&demo.changed);
  pthread_mutex_unlock(&demo.mutex);
  return NULL;
}

/* What a code the demo's steps may meet means, in a few words. */
static const char* meaning_of(int32_t code) {
  switch (code) {
    case VlimEngineError_ConnectionClosed: return "the server closed the connection";
    case VlimEngineError_SocketRecvTimeout: return "the server did not answer in time";
    case VlimEngineError_NaviReqFailed: return "the navigation server could not be asked";
    case VlimEngineError_NaviReqTimeout: return "the navigation server did not answer in time";
    case VlimEngineError_SocketSendTimeout: return "the server took no data in time";
    case VlimEngineError_NaviRespTokenIncorrect:
      return "the navigation server refused the login token";
    case VlimEngineError_ConnectIdReject: return "the server refused the app key";
    case VlimEngineError_ConnectTokenIncorrect: return "the login token was refused";
    case VlimEngineError_ConnectNotAuthorized: return "the app is not authorized";
    case VlimEngineError_ConnectPackageNameInvalid: return "the package name was refused";
    case VlimEngineError_ConnectAppBlockOrDelete: return "the app is blocked or deleted";
    case VlimEngineError_ConnectUserBlocked: return "the user is blocked";
    case VlimEngineError_SocketConnectionFailed: return "no connection to the server was made";
    case VlimEngineError_ConnectTokenExpired: return "the login token has expired";
    case VlimEngineError_ConnectOtherDeviceLogin: return "the user logged in on another device";
    case VlimEngineError_ConnectionExists: return "the engine is connected already";
    case VlimEngineError_ConnectionTimeout: return "the connect did not end in time";
    case VlimEngineError_EngineDropped: return "the engine was destroyed first";
    case VlimEngineError_InvalidArgumentTrustedRoots: return "the file holds no certificate";
    default: return "see VlimEngineError in vlim.h";
  }
}

/* "<step> failed: <code>, <meaning>". */
static void print_failure(const char* step, int32_t code) {
  printf("%s failed: %d, %s\n", step, code, meaning_of(code));
}

/* Waits for the result of `step`: 1 when it came with code 0; otherwise 0,
 * after a line that says why (no result in time, or the code and what it
 * means), unless a signal stopped the demo. */
static int step_succeeded(const char* step, const int* done, const int32_t* code) {
  if (!wait_for(done)) {
    if (!stopped_by()) printf("demo: the %s did not end within %d s\n", step, DEMO_SECONDS);
    return 0;
  }
  if (*code != 0) {
    print_failure(step, *code);
    return 0;
  }
  return 1;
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

/* Each message as "<sender>: <text>", oldest first. */
static void on_history(void* context, int32_t code, const VlimMessageBox* messages, int32_t count) {
  (void)context;
  pthread_mutex_lock(&demo.mutex);
  demo.history_code = code;
  demo.history_count = count;
  for (int32_t i = 0; i < count && i < DEMO_HISTORY_COUNT; ++i) {
    char text[200];
    text_of_content(text, sizeof text, messages[i].content);
    snprintf(demo.history[i], sizeof demo.history[i], "%.50s: %s",
             messages[i].sender_id == NULL ? "" : messages[i].sender_id, text);
    if (messages[i].message_uid != NULL && strcmp(messages[i].message_uid, demo.sent_uid) == 0) {
      demo.history_has_sent = 1;
    }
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

/* An engine of `app_key` for the servers at `navi`, trusting the roots in
 * `ca_file`, keeping its files in `store`; null (after a line) when it
 * cannot be built. */
static VlimEngine* build_engine(const char* app_key, const char* navi, const char* ca_file,
                                const char* store) {
  static VlimSDKVersion versions[1] = {{"demo", "1.0"}};
  VlimEngineBuilderParam* param = vlim_malloc_engine_builder_param();
  param->app_key = (char*)app_key;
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
    print_failure("builder", code);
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
    print_failure("builder setting", code);
    vlim_destroy_engine_builder(builder);
    return NULL;
  }
  VlimEngine* engine = NULL;
  code = vlim_engine_builder_build(builder, &engine);
  if (code != 0) {
    print_failure("build", code);
    return NULL;
  }
  return engine;
}

/* Sends the demo text to `peer`: 1 once the server acknowledged it. */
static int send_text(VlimEngine* engine, const char* peer) {
  VlimMessageBox* box = vlim_malloc_message_box();
  box->conv_type = 1; /* a private conversation */
  box->target_id = (char*)peer;
  box->object_name = "VL:TxtMsg";
  box->content = "{\"content\":\"" DEMO_TEXT "\"}";
  vlim_engine_send_message(engine, box, NULL, NULL, on_sent, on_stored);
  vlim_free_message_box(box);
  if (!step_succeeded("send", &demo.sent, &demo.send_code)) return 0;
  printf("sent message uid: %s\n", demo.sent_uid);
  return 1;
}

/* Shows the conversation as its user sees it, oldest first: the messages
 * the server kept from before and those of this session, the message just
 * sent among them. The pull with `exclude_local` set gives the messages
 * this device stores already (the sent and the received one) as their
 * stored copies too; without it the page would leave them out. 1 when the
 * history holds the message just sent. */
static int show_history(VlimEngine* engine, const char* peer) {
  vlim_engine_get_remote_history_messages(engine, 1, peer, NULL, 0, DEMO_HISTORY_COUNT, 1, 1, NULL,
                                          on_history);
  if (!step_succeeded("history", &demo.history_done, &demo.history_code)) return 0;
  printf("history messages: %d\n", demo.history_count);
  for (int i = 0; i < demo.history_count && i < DEMO_HISTORY_COUNT; ++i) {
    printf("history: %s\n", demo.history[i]);
  }
  if (!demo.history_has_sent) {
    printf("demo: the history lacks the message just sent\n");
    return 0;
  }
  return 1;
}

/* Every step after the build; 1 when all succeeded. A signal ends the
 * session at once, without the disconnect. */
static int session(VlimEngine* engine, const char* token, const char* peer) {
  if (vlim_engine_set_message_received_listener(engine, NULL, on_received) != 0) {
    printf("demo: the message listener was refused\n");
    return 0;
  }
  vlim_engine_connect(engine, token, DEMO_SECONDS, NULL, on_connect);
  if (!step_succeeded("connect", &demo.connected, &demo.connect_code)) return 0;
  printf("connected user id: %s\n", demo.user_id);

  int ok = send_text(engine, peer);
  if (ok && wait_for(&demo.received)) {
    printf("received text: %s\n", demo.received_text);
  } else if (ok) {
    if (!stopped_by()) printf("demo: no message came within %d s\n", DEMO_SECONDS);
    ok = 0;
  }
  fflush(stdout);
  if (ok) ok = show_history(engine, peer);
  if (stopped_by()) return 0;
  vlim_engine_disconnect(engine, VlimDisconnectMode_NoPush, NULL, on_disconnect);
  if (!wait_for(&demo.disconnected)) {
    if (!stopped_by()) printf("demo: the disconnect did not end within %d s\n", DEMO_SECONDS);
    ok = 0;
  }
  return ok;
}

int main(int argc, char** argv) {
  const char* navi = NULL;
  const char* ca_file = NULL;
  const char* token = NULL;
  const char* peer = NULL;
  const char* app_key = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "navi=", 5) == 0) navi = argv[i] + 5;
    if (strncmp(argv[i], "ca=", 3) == 0) ca_file = argv[i] + 3;
    if (strncmp(argv[i], "token=", 6) == 0) token = argv[i] + 6;
    if (strncmp(argv[i], "peer=", 5) == 0) peer = argv[i] + 5;
    if (strncmp(argv[i], "app_key=", 8) == 0) app_key = argv[i] + 8;
  }
  if (navi == NULL || ca_file == NULL || token == NULL || peer == NULL || app_key == NULL) {
    fprintf(stderr,
            "usage: demo_host navi=<URL> ca=<file> token=<token> peer=<user id> "
            "app_key=<app key>\n");
    return 2;
  }
  /* Blocked before the engine starts its threads, which inherit the mask:
   * only the watcher takes these signals. A shell starts a background
   * command with SIGINT ignored; the demo still stops on it. */
  sigset_t signals;
  sigemptyset(&signals);
  const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (size_t i = 0; i < sizeof stop_signals / sizeof stop_signals[0]; ++i) {
    signal(stop_signals[i], SIG_DFL);
    sigaddset(&signals, stop_signals[i]);
  }
  pthread_sigmask(SIG_BLOCK, &signals, NULL);
  pthread_t watcher;
  if (pthread_create(&watcher, NULL, watch_signals, &signals) != 0) {
    printf("demo: no signal watcher\n");
    return 1;
  }
  /* The engine's developer log, which says more about a failed step, is for
   * those who ask for it: with VLIM_LOG_LEVEL set (error, warn, info, debug
   * or trace) its records up to that level go to standard output. Unset,
   * the demo prints its own lines alone. */
  if (getenv("VLIM_LOG_LEVEL") != NULL) vlim_dev_log_init(NULL);
  clock_gettime(CLOCK_REALTIME, &demo.deadline);
  demo.deadline.tv_sec += DEMO_SECONDS;

  const char* tmp = getenv("TMPDIR");
  char store[4096];
  snprintf(store, sizeof store, "%s/vlim-demo-XXXXXX",
           tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
  int ok = 0;
  if (mkdtemp(store) == NULL) {
    printf("demo: no store folder under %s: %s\n", tmp != NULL ? tmp : "/tmp", strerror(errno));
  } else {
    VlimEngine* engine = build_engine(app_key, navi, ca_file, store);
    if (engine != NULL) {
      ok = session(engine, token, peer);
      const int32_t destroyed = vlim_destroy_engine(engine);
      if (destroyed != 0) {
        print_failure("destroy", destroyed);
        ok = 0;
      }
    }
    nftw(store, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  pthread_cancel(watcher);
  pthread_join(watcher, NULL);
  const int sig = stopped_by();
  if (sig != 0) {
    printf("demo: stopped by signal %d\n", sig);
    fflush(stdout);
    /* Dies of the signal, as its caller expects. */
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signals, NULL);
    raise(sig);
    return 128 + sig;
  }
  printf(ok ? "demo: every step succeeded\n" : "demo: failed\n");
  return ok ? 0 : 1;
}
