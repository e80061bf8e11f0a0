/* The message functions as a host drives them beside the peer servers: a
 * text sent to the peer user, acknowledged by the link server, and the
 * peer's answer heard by the message-received listener; an image sent
 * through the host's own upload and fetched again, and sent through the
 * engine's own upload, which the peers take none of; a kind of the host's
 * own registered and sent; files downloaded from the peer's file server,
 * one paused and one cancelled; and one call of every other message
 * function. */
#define _XOPEN_SOURCE 700

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_host.h"
#include "vlim.h"

/* A callback's outcome the host waits for. */
struct Outcome {
  struct HostLatch latch;
  int32_t code;
  int64_t message_id;
  char uid[64];
};
#define OUTCOME_INIT          \
  {                           \
    HOST_LATCH_INIT, -1, 0, { \
      0                       \
    }                         \
  }

static void copy_text(char* out, size_t size, const char* text) {
  if (text == NULL) text = "";
  snprintf(out, size, "%s", text);
}

/* The peer's answer, as the message-received listener heard it. */
static struct HostLatch peer_heard = HOST_LATCH_INIT;
static char peer_sender[64];

void host_message_received(const VlimMessageBox* message) {
  if (message == NULL || message->content == NULL) return;
  if (strstr(message->content, "hello from the peer") == NULL) return;
  pthread_mutex_lock(&peer_heard.mutex);
  copy_text(peer_sender, sizeof peer_sender, message->sender_id);
  pthread_mutex_unlock(&peer_heard.mutex);
  host_latch_raise(&peer_heard);
}

static atomic_int saved_calls;
static void on_saved(void* context, const VlimMessageBox* message) {
  (void)context;
  CHECK(message != NULL && message->message_id > 0);
  atomic_fetch_add(&saved_calls, 1);
}

static void on_sent(void* context, int32_t code, const VlimMessageBox* message) {
  struct Outcome* outcome = context;
  pthread_mutex_lock(&outcome->latch.mutex);
  outcome->code = code;
  if (message != NULL) {
    outcome->message_id = message->message_id;
    copy_text(outcome->uid, sizeof outcome->uid, message->message_uid);
  }
  pthread_mutex_unlock(&outcome->latch.mutex);
  host_latch_raise(&outcome->latch);
}

/* A message record to the peer user over texts the caller keeps; released
 * with vlim_free_message_box, which leaves the texts alone. */
static VlimMessageBox* peer_message(const struct Peers* peers, const char* object_name,
                                    const char* content) {
  VlimMessageBox* box = vlim_malloc_message_box();
  box->conv_type = 1;
  box->target_id = (char*)peers->peer;
  box->object_name = (char*)object_name;
  box->content = (char*)content;
  return box;
}

static const char text_content[] = "{\"content\":\"hello from the C host\"}";

/* A text to the peer user; the link server acknowledges it and the peer
 * answers with a text of its own. */
static void send_text(VlimEngine* engine, const struct Peers* peers, char* uid, size_t size) {
  VlimMessageBox* box = peer_message(peers, "VL:TxtMsg", text_content);
  struct Outcome sent = OUTCOME_INIT;
  vlim_engine_send_message(engine, box, NULL, &sent, on_sent, on_saved);
  CHECK(host_latch_wait(&sent.latch, 1, 60));
  pthread_mutex_lock(&sent.latch.mutex);
  CHECK(sent.code == 0);
  CHECK(sent.message_id > 0);
  CHECK(strncmp(sent.uid, "demo-uid-", 9) == 0);
  copy_text(uid, size, sent.uid);
  pthread_mutex_unlock(&sent.latch.mutex);
  CHECK(atomic_load(&saved_calls) == 1);

  /* A refusal comes through the result callback alone. */
  struct Outcome refused = OUTCOME_INIT;
  vlim_engine_send_message(NULL, NULL, NULL, &refused, on_sent, on_saved);
  CHECK(host_latch_wait(&refused.latch, 1, 60));
  CHECK(refused.code == VlimEngineError_InvalidArgumentEngineSync);
  CHECK(atomic_load(&saved_calls) == 1);
  vlim_free_message_box(box);

  CHECK(host_latch_wait(&peer_heard, 1, 60));
  pthread_mutex_lock(&peer_heard.mutex);
  CHECK(strcmp(peer_sender, peers->peer) == 0);
  pthread_mutex_unlock(&peer_heard.mutex);
}

/* A code callback's outcome. */
static void on_code(void* context, int32_t code) {
  struct Outcome* outcome = context;
  pthread_mutex_lock(&outcome->latch.mutex);
  outcome->code = code;
  pthread_mutex_unlock(&outcome->latch.mutex);
  host_latch_raise(&outcome->latch);
}

static int32_t code_of(struct Outcome* outcome) {
  CHECK(host_latch_wait(&outcome->latch, 1, 60));
  pthread_mutex_lock(&outcome->latch.mutex);
  const int32_t code = outcome->code;
  pthread_mutex_unlock(&outcome->latch.mutex);
  return code;
}

/* A text callback's outcome: the code and the text. */
struct TextOutcome {
  struct HostLatch latch;
  int32_t code;
  char text[512];
};
#define TEXT_OUTCOME_INIT  \
  {                        \
    HOST_LATCH_INIT, -1, { \
      0                    \
    }                      \
  }
static void on_text(void* context, int32_t code, const char* text) {
  struct TextOutcome* outcome = context;
  pthread_mutex_lock(&outcome->latch.mutex);
  outcome->code = code;
  copy_text(outcome->text, sizeof outcome->text, text);
  pthread_mutex_unlock(&outcome->latch.mutex);
  host_latch_raise(&outcome->latch);
}

/* The progress of one download: the unique id of its first call, and how
 * many calls named another or carried a value outside 0 to 100. */
struct FileProgress {
  struct HostLatch latch;
  char unique_id[64];
  int odd_calls;
};
#define FILE_PROGRESS_INIT \
  { HOST_LATCH_INIT, {0}, 0 }
/* A file download's context: its result, then its progress. */
struct Download {
  struct TextOutcome result;
  struct FileProgress progress;
};
#define DOWNLOAD_INIT \
  { TEXT_OUTCOME_INIT, FILE_PROGRESS_INIT }
static void on_download(void* context, int32_t code, const char* text) {
  struct Download* download = context;
  on_text(&download->result, code, text);
}
static void on_file_progress(void* context, const char* unique_id, int32_t progress) {
  struct Download* download = context;
  struct FileProgress* seen = &download->progress;
  pthread_mutex_lock(&seen->latch.mutex);
  if (seen->unique_id[0] == '\0') copy_text(seen->unique_id, sizeof seen->unique_id, unique_id);
  if (unique_id == NULL || strcmp(seen->unique_id, unique_id) != 0) ++seen->odd_calls;
  if (progress < 0 || progress > 100) ++seen->odd_calls;
  pthread_mutex_unlock(&seen->latch.mutex);
  host_latch_raise(&seen->latch);
}
/* Checks that the download's progress came, each call with `unique_id`. */
static void check_progress(struct FileProgress* seen, const char* unique_id) {
  CHECK(host_latch_wait(&seen->latch, 1, 60));
  pthread_mutex_lock(&seen->latch.mutex);
  CHECK(strcmp(seen->unique_id, unique_id) == 0);
  CHECK(seen->odd_calls == 0);
  pthread_mutex_unlock(&seen->latch.mutex);
}

/* The host's own upload of a media file: it reports progress and answers
 * with the file's URL on the peer's file server. */
struct Upload {
  char url[256];
  atomic_int calls;
};
static struct Upload upload;
static void on_upload(void* context, const VlimMessageBox* message, VlimMediaHandlerContext* handle,
                      VlimMediaProgressFunction progress, VlimMediaResultFunction result) {
  (void)context;
  CHECK(message != NULL && message->message_id > 0);
  atomic_fetch_add(&upload.calls, 1);
  progress(handle, 40);
  result(handle, 0, upload.url);
}
static atomic_int image_progress_calls;
static void on_image_progress(void* context, const VlimMessageBox* message, int32_t progress) {
  (void)context;
  CHECK(message != NULL && progress >= 0 && progress <= 100);
  atomic_fetch_add(&image_progress_calls, 1);
}

struct ImageSent {
  struct HostLatch latch;
  int32_t code;
  int64_t message_id;
  int url_in_content;
  int32_t sent_status;
};
static void on_image_sent(void* context, int32_t code, const VlimMessageBox* message) {
  struct ImageSent* sent = context;
  pthread_mutex_lock(&sent->latch.mutex);
  sent->code = code;
  if (message != NULL) {
    sent->message_id = message->message_id;
    sent->url_in_content = message->content != NULL && strstr(message->content, upload.url) != NULL;
    sent->sent_status = message->sent_status;
  }
  pthread_mutex_unlock(&sent->latch.mutex);
  host_latch_raise(&sent->latch);
}

/* A 2x2 RGB image. */
static const unsigned char png[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd,
    0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x38,
    0x21, 0x27, 0x07, 0x44, 0x0c, 0x10, 0x0a, 0x00, 0x1f, 0x26, 0x04, 0x11, 0xa2, 0x8f, 0x22,
    0xaf, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

/* An image through the host's upload; then its media downloaded from the
 * URL the host gave, and the upload and download controls on it; then the
 * image again through the engine's own upload. */
static void send_image(VlimEngine* engine, const struct Peers* peers, const char* folder) {
  char path[512];
  snprintf(path, sizeof path, "%s/photo.png", folder);
  FILE* file = fopen(path, "wb");
  CHECK(file != NULL);
  if (file == NULL) return;
  CHECK(fwrite(png, 1, sizeof png, file) == sizeof png);
  fclose(file);
  snprintf(upload.url, sizeof upload.url, "%sphoto.png", peers->http);
  char content[640];
  snprintf(content, sizeof content, "{\"localPath\":\"%s\"}", path);

  VlimMessageBox* box = peer_message(peers, "VL:ImgMsg", content);
  struct ImageSent sent = {HOST_LATCH_INIT, -1, 0, 0, 0};
  vlim_engine_send_media_message(engine, box, NULL, &sent, on_image_sent, on_saved,
                                 on_image_progress, on_upload);
  CHECK(host_latch_wait(&sent.latch, 1, 60));
  pthread_mutex_lock(&sent.latch.mutex);
  const int64_t id = sent.message_id;
  CHECK(sent.code == 0);
  CHECK(sent.url_in_content);
  pthread_mutex_unlock(&sent.latch.mutex);
  CHECK(atomic_load(&upload.calls) == 1);
  CHECK(atomic_load(&image_progress_calls) >= 1);

  /* No upload runs any more. */
  struct Outcome cancel = OUTCOME_INIT;
  vlim_engine_cancel_send_media_message(engine, id, &cancel, on_code);
  CHECK(code_of(&cancel) == VlimEngineError_UploadTaskNotExist);

  /* The image's file, fetched again from the URL its content names. */
  struct TextOutcome media = TEXT_OUTCOME_INIT;
  vlim_engine_download_media_message(engine, id, &media, on_text, NULL, NULL);
  CHECK(host_latch_wait(&media.latch, 1, 60));
  CHECK(media.code == 0 && media.text[0] != '\0');
  /* Nothing runs for it now: the pause is refused, the cancel clears. */
  struct Outcome pause = OUTCOME_INIT;
  vlim_engine_pause_download_media_message(engine, id, &pause, on_code);
  CHECK(code_of(&pause) != 0);
  struct Outcome clear = OUTCOME_INIT;
  vlim_engine_cancel_download_media_message(engine, id, &clear, on_code);
  CHECK(code_of(&clear) == 0);

  /* The same image through vlim_engine_send_message: stored, then the
   * engine uploads the file itself, and the peers' navigation answer names
   * no upload service. */
  const int saved_before = atomic_load(&saved_calls);
  struct ImageSent own = {HOST_LATCH_INIT, -1, 0, 0, 0};
  vlim_engine_send_message(engine, box, NULL, &own, on_image_sent, on_saved);
  CHECK(host_latch_wait(&own.latch, 1, 60));
  pthread_mutex_lock(&own.latch.mutex);
  CHECK(own.code == VlimEngineError_NaviReqFailed);
  CHECK(own.message_id > 0 && own.message_id != id);
  CHECK(own.sent_status == 20);
  pthread_mutex_unlock(&own.latch.mutex);
  CHECK(atomic_load(&saved_calls) == saved_before + 1);
  CHECK(atomic_load(&upload.calls) == 1);
  vlim_free_message_box(box);
}

/* A kind of the host's own, registered, then sent. */
static void send_own_kind(VlimEngine* engine, const struct Peers* peers) {
  VlimMessageType kind = {"app:Card", 1, 0};
  CHECK(vlim_engine_register_message_types(engine, &kind, 1) == 0);
  CHECK(vlim_engine_register_message_types(engine, &kind, 0) ==
        VlimEngineError_InvalidArgumentMessageType);
  VlimMessageBox* box = peer_message(peers, "app:Card", "{\"title\":\"a card\"}");
  struct Outcome sent = OUTCOME_INIT;
  vlim_engine_send_message(engine, box, NULL, &sent, on_sent, NULL);
  CHECK(code_of(&sent) == 0);
  vlim_free_message_box(box);
}

/* Starts a download that the file server stalls half-way, waits until its
 * first progress (the download runs), then ends it with `control`: the
 * control's code is 0 and the download's result `ends_with`. */
static void stall_and_end(VlimEngine* engine, const struct Peers* peers, const char* unique_id,
                          void (*control)(VlimEngine*, const char*, void*, VlimCodeCallback),
                          int32_t ends_with) {
  char url[256];
  snprintf(url, sizeof url, "%sstall-%s.bin", peers->http, unique_id);
  struct Download download = DOWNLOAD_INIT;
  vlim_engine_download_file_with_unique_id(engine, unique_id, url, "stalled.bin", &download,
                                           on_download, on_file_progress);
  check_progress(&download.progress, unique_id);
  struct Outcome done = OUTCOME_INIT;
  control(engine, unique_id, &done, on_code);
  CHECK(code_of(&done) == 0);
  CHECK(host_latch_wait(&download.result.latch, 1, 60));
  CHECK(download.result.code == ends_with);
}

/* A file with progress, then one paused and one cancelled. */
static void download_files(VlimEngine* engine, const struct Peers* peers) {
  char url[256];
  snprintf(url, sizeof url, "%sdemo.txt", peers->http);
  struct Download saved = DOWNLOAD_INIT;
  char* unique_id = NULL;
  vlim_engine_download_file_with_progress(engine, url, "demo.txt", &unique_id, &saved, on_download,
                                          on_file_progress);
  CHECK(unique_id != NULL);
  CHECK(host_latch_wait(&saved.result.latch, 1, 60));
  CHECK(saved.result.code == 0);
  FILE* file = fopen(saved.result.text, "rb");
  CHECK(file != NULL);
  if (file != NULL) {
    char body[64] = {0};
    CHECK(fread(body, 1, sizeof body - 1, file) > 0);
    CHECK(strcmp(body, "demo file demo.txt") == 0);
    fclose(file);
  }
  if (unique_id != NULL) check_progress(&saved.progress, unique_id);
  vlim_free_char(unique_id);

  stall_and_end(engine, peers, "c-host-paused", vlim_engine_pause_download_file,
                VlimEngineError_RequestPaused);
  stall_and_end(engine, peers, "c-host-cancelled", vlim_engine_cancel_download_file,
                VlimEngineError_RequestCanceled);
}

/* Callbacks of the calls whose outcome the engine decides: only their code
 * is kept. */
static void message_list_ignored(void* context, int32_t code, const VlimMessageBox* list,
                                 int32_t count) {
  (void)list;
  (void)count;
  on_code(context, code);
}
static void readers_ignored(void* context, int32_t code, int32_t total,
                            const VlimReadReceiptV2ReaderInfo* readers, int32_t count) {
  (void)total;
  (void)readers;
  (void)count;
  on_code(context, code);
}
static void message_ignored(void* context, int32_t code, const VlimMessageBox* message) {
  (void)message;
  on_code(context, code);
}
static void recall_heard(void* context, int32_t code, const VlimRecallNotificationMessage* notice) {
  CHECK(code != 0 || notice != NULL);
  on_code(context, code);
}

/* One call of each remaining function about the sent text: every callback
 * comes once. */
static void receipts_recall_and_burn(VlimEngine* engine, const struct Peers* peers,
                                     const char* uid) {
  struct Outcome receipt = OUTCOME_INIT;
  vlim_engine_send_read_receipt_message(engine, 1, peers->peer, NULL, 1, &receipt, message_ignored);
  CHECK(code_of(&receipt) == 0);
  struct Outcome request = OUTCOME_INIT;
  vlim_engine_send_read_receipt_request(engine, uid, &request, on_code);
  code_of(&request);
  VlimSendReadReceiptResponseMessageData item = {(char*)peers->peer, (char*)uid};
  struct Outcome response = OUTCOME_INIT;
  vlim_engine_send_read_receipt_response(engine, 3, "c-host-group", NULL, &item, 1, &response,
                                         message_list_ignored);
  code_of(&response);
  const char* uids[] = {uid, NULL};
  struct Outcome response_v2 = OUTCOME_INIT;
  vlim_engine_send_read_receipt_response_v2(engine, 3, "c-host-group", NULL, uids, 2, &response_v2,
                                            message_list_ignored);
  code_of(&response_v2);
  struct Outcome readers = OUTCOME_INIT;
  vlim_engine_get_read_receipt_v2_readers(engine, 3, "c-host-group", NULL, uid, &readers,
                                          readers_ignored);
  code_of(&readers);

  VlimMessageBox* box = peer_message(peers, "VL:TxtMsg", text_content);
  box->message_uid = (char*)uid;
  struct Outcome begin = OUTCOME_INIT;
  vlim_engine_message_begin_destruct(engine, box, &begin, on_code);
  code_of(&begin);
  struct Outcome stop = OUTCOME_INIT;
  vlim_engine_message_stop_destruct(engine, box, &stop, on_code);
  code_of(&stop);
  struct Outcome recall = OUTCOME_INIT;
  vlim_engine_recall_message(engine, box, &recall, recall_heard);
  CHECK(code_of(&recall) == 0);
  vlim_free_message_box(box);
}

void host_messages(VlimEngine* engine, const struct Peers* peers) {
  char uid[64] = {0};
  send_text(engine, peers, uid, sizeof uid);
  char folder[] = "/tmp/vlim-c-host-image-XXXXXX";
  CHECK(mkdtemp(folder) != NULL);
  send_image(engine, peers, folder);
  send_own_kind(engine, peers);
  download_files(engine, peers);
  receipts_recall_and_burn(engine, peers, uid);
  char path[64];
  snprintf(path, sizeof path, "%s/photo.png", folder);
  CHECK(remove(path) == 0);
  CHECK(rmdir(folder) == 0);
}
