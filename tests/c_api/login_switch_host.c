/* A C11 host whose user logs out while the host still holds the upload of
 * one of that user's media messages, and then logs in again, as another
 * user or as the same one, with its store encrypted as a real host has it:
 *
 *   EXIT_HOST_MODE=<mode> login_switch_host navi=<URL> ca=<file> token=<token>
 *     peer=<user id>
 *
 * User A ("demo-user") sends a file with the host's own upload handler,
 * which keeps the handle unanswered, and disconnects: the send must be told
 * 30001 at once. The next login ("demo-other" with the servers' second
 * token in the other-user modes, A again in the same-user ones) sends three
 * texts, each told 0; then the host answers A's upload, by the mode:
 *   other-user-url, same-user-url        with a URL;
 *   other-user-cancel, same-user-cancel  cancelled.
 * A must hear nothing more, and the servers' record of what they took
 * ("publishes" in their folder, beside the certificate file) must hold the
 * three texts of the next login and nothing of A's. What each user was told
 * goes to $TMPDIR/<user>/: told-failed (A's row id), told-sent (each text's
 * row id and uid), for the store check that follows the run. Exits 0 when
 * every step went so. */
#define _XOPEN_SOURCE 700

#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "peer_args.h"
#include "vlim.h"

#define kTexts 3
#define kWaitSeconds 60
/* How long A's result may take after the disconnect: it comes at once. */
#define kLogoutSeconds 10

static const char* const kFirstUser = "demo-user";
static const char* const kOtherUser = "demo-other";
static const char* const kOtherToken = "demo-other-token";
static const char* const kUploadedUrl = "https://files.example.com/report.pdf";

static atomic_int failures;
static atomic_int disconnected;
static atomic_int handed;
static VlimMediaHandlerContext* held_handle;
static VlimMediaResultFunction held_result;

/* A's send: its results and the last code and row id. */
static atomic_int a_results;
static atomic_int a_code = -1;
static atomic_llong a_row;

/* The texts' results, each with its row id and uid. */
static atomic_int text_results;
static atomic_int text_codes[kTexts];
static long long text_rows[kTexts];
static char text_uids[kTexts][128];

static void fail(const char* why) {
  fprintf(stderr, "login_switch_host: %s\n", why);
  atomic_fetch_add(&failures, 1);
}

static void on_disconnected(void* context, int32_t code) {
  (void)context;
  if (code != 0) fail("a disconnect failed");
  atomic_fetch_add(&disconnected, 1);
}

static void on_saved(void* context, const VlimMessageBox* message) {
  (void)context, (void)message;
}

static void on_progress(void* context, const VlimMessageBox* message, int32_t percent) {
  (void)context, (void)message, (void)percent;
}

/* Keeps the handle: the host answers it later. */
static void on_upload(void* context, const VlimMessageBox* message, VlimMediaHandlerContext* handle,
                      VlimMediaProgressFunction progress, VlimMediaResultFunction result) {
  (void)context, (void)message, (void)progress;
  held_handle = handle;
  held_result = result;
  atomic_store(&handed, 1);
}

static void on_a_result(void* context, int32_t code, const VlimMessageBox* message) {
  (void)context;
  if (message != NULL) atomic_store(&a_row, (long long)message->message_id);
  atomic_store(&a_code, code);
  atomic_fetch_add(&a_results, 1);
}

static void on_text_result(void* context, int32_t code, const VlimMessageBox* message) {
  const int i = (int)(intptr_t)context;
  if (message != NULL) {
    text_rows[i] = (long long)message->message_id;
    snprintf(text_uids[i], sizeof text_uids[i], "%s",
             message->message_uid != NULL ? message->message_uid : "");
  }
  atomic_store(&text_codes[i], code);
  atomic_fetch_add(&text_results, 1);
}

static int log_in(VlimEngine* engine, const char* token) {
  const int code = peer_connect(engine, token, kWaitSeconds);
  if (code == 0) return 1;
  fprintf(stderr, "login_switch_host: connect ended with %d\n", code);
  return 0;
}

static int log_out(VlimEngine* engine) {
  const int before = atomic_load(&disconnected);
  vlim_engine_disconnect(engine, VlimDisconnectMode_NoPush, NULL, on_disconnected);
  return peer_wait_for(&disconnected, before + 1, kWaitSeconds);
}

/* Appends `line` to $TMPDIR/<user>/<name>. */
static void tell(const char* tmp, const char* user, const char* name, const char* line) {
  if (!peer_tell(tmp, user, name, line)) fail("cannot write what a user was told");
}

/* The servers' record: exactly the next login's texts, none of A's. */
static void check_publishes(const char* ca, const char* next_user) {
  char folder[4096];
  peer_servers_folder(ca, folder, sizeof folder);
  char path[4096];
  snprintf(path, sizeof path, "%s/publishes", folder);
  FILE* file = fopen(path, "r");
  if (file == NULL) {
    fail("the servers kept no record of what they took");
    return;
  }
  char line[4096];
  int lines = 0;
  const size_t user_len = strlen(next_user);
  while (fgets(line, sizeof line, file) != NULL) {
    ++lines;
    if (strncmp(line, next_user, user_len) != 0 || line[user_len] != ' ' ||
        strstr(line, "next login text") == NULL) {
      fprintf(stderr, "login_switch_host: the servers took: %s", line);
      fail("the servers took a message that is not the next login's");
    }
  }
  fclose(file);
  if (lines != kTexts) {
    fprintf(stderr, "login_switch_host: the servers took %d messages\n", lines);
    fail("the servers did not take exactly the next login's texts");
  }
}

int main(int argc, char** argv) {
  const char* mode = getenv("EXIT_HOST_MODE");
  if (mode == NULL ||
      (strcmp(mode, "other-user-url") != 0 && strcmp(mode, "other-user-cancel") != 0 &&
       strcmp(mode, "same-user-url") != 0 && strcmp(mode, "same-user-cancel") != 0)) {
    fprintf(stderr, "login_switch_host: unknown mode '%s'\n", mode != NULL ? mode : "");
    return 2;
  }
  const int other_user = strncmp(mode, "other-user", 10) == 0;
  const int answer_url = strstr(mode, "-url") != NULL;
  PeerArgs args;
  if (!peer_read_args(argc, argv, "login_switch_host", &args)) return 2;
  const char* ca = args.ca;
  const char* token = args.token;
  const char* peer = args.peer;
  const char* tmp = args.tmp;
  const char* next_user = other_user ? kOtherUser : kFirstUser;

  VlimEngine* engine = peer_build_engine("login-switch-host", args.navi, ca, tmp, true);
  if (engine == NULL) {
    fprintf(stderr, "login_switch_host: no engine\n");
    return 1;
  }
  if (!log_in(engine, token)) return 1;

  char file_path[4096];
  snprintf(file_path, sizeof file_path, "%s/report.pdf", tmp);
  FILE* file = fopen(file_path, "w");
  if (file == NULL || fputs("%PDF-1.4 a report", file) < 0) {
    fprintf(stderr, "login_switch_host: cannot write %s\n", file_path);
    return 1;
  }
  fclose(file);
  char content[4200];
  snprintf(content, sizeof content, "{\"name\":\"report.pdf\",\"localPath\":\"%s\"}", file_path);
  VlimMessageBox* media = vlim_malloc_message_box();
  media->conv_type = 1;
  media->target_id = (char*)peer;
  media->object_name = "VL:FileMsg";
  media->content = content;
  vlim_engine_send_media_message(engine, media, NULL, NULL, on_a_result, on_saved, on_progress,
                                 on_upload);
  vlim_free_message_box(media);
  if (!peer_wait_for(&handed, 1, kWaitSeconds)) {
    fail("the upload handler was not called");
    return 1;
  }

  if (!log_out(engine)) fail("the disconnect did not end");
  if (!peer_wait_for(&a_results, 1, kLogoutSeconds)) fail("A's send was not told at the logout");
  if (atomic_load(&a_results) == 1 && atomic_load(&a_code) == 30001) {
    char line[64];
    snprintf(line, sizeof line, "%lld\n", (long long)atomic_load(&a_row));
    tell(tmp, kFirstUser, "told-failed", line);
  }

  if (!log_in(engine, other_user ? kOtherToken : token)) return 1;
  for (int i = 0; i < kTexts; ++i) {
    VlimMessageBox* text = vlim_malloc_message_box();
    text->conv_type = 1;
    text->target_id = (char*)peer;
    text->object_name = "VL:TxtMsg";
    text->content = "{\"content\":\"next login text\"}";
    vlim_engine_send_message(engine, text, NULL, (void*)(intptr_t)i, on_text_result, on_saved);
    vlim_free_message_box(text);
  }
  if (!peer_wait_for(&text_results, kTexts, kWaitSeconds)) fail("a text was not told");
  for (int i = 0; i < kTexts; ++i) {
    if (atomic_load(&text_codes[i]) != 0) {
      fail("a text of the next login was not sent");
      continue;
    }
    char line[256];
    snprintf(line, sizeof line, "%lld %s\n", text_rows[i], text_uids[i]);
    tell(tmp, next_user, "told-sent", line);
  }

  /* The host's late answer to A's upload. */
  if (answer_url) {
    held_result(held_handle, 0, kUploadedUrl);
  } else {
    held_result(held_handle, 1, NULL);
  }
  const struct timespec settle = {0, 500 * 1000 * 1000};
  nanosleep(&settle, NULL);
  if (atomic_load(&a_results) != 1) fail("A's send was told more than once, or never");
  if (atomic_load(&a_code) != 30001) {
    fprintf(stderr, "login_switch_host: A's send was told %d\n", atomic_load(&a_code));
    fail("A's send was not told 30001");
  }

  if (!log_out(engine)) fail("the last disconnect did not end");
  if (vlim_destroy_engine(engine) != 0) fail("destroy failed");
  check_publishes(ca, next_user);
  return atomic_load(&failures) == 0 ? 0 : 1;
}
