/* A host program written in plain C11 against vlim.h and linked against the
 * shared library, run under the sanitizers of the build. It checks the
 * header's layouts at compile time and drives the exported functions; a
 * failed check prints its line and ends the program with status 1. */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <ftw.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "c_host.h"
#include "record_layout.h"
#include "vlim.h"

/* Main reads this total after the sections have run and turns a nonzero value into exit status 1.
   It is atomic so that threads can add to it without a lock, and it is not static, so other C
   files linked into the program can refer to it by name. */
atomic_int failures = 0;

/* The count only rises here, so a raise that comes before the waiter is not lost: the waiter sees
   the higher count and does not block. It broadcasts because waiters may be waiting for different
   counts, and a single wake-up could go to one whose count is not reached yet. */
void host_latch_raise(struct HostLatch* latch) {
  pthread_mutex_lock(&latch->mutex);
  ++latch->count;
  pthread_cond_broadcast(&latch->changed);
  pthread_mutex_unlock(&latch->mutex);
}

/* Returns 1 once the latch has been raised to `count` or beyond, 0 when `seconds` pass first. The
   count is a running total that waiting does not use up: with the latch at 1, a wait for 2 returns
   after one more raise, and a later wait for 2 returns at once. */
int host_latch_wait(struct HostLatch* latch, int count, int seconds) {
  struct timespec until;
  /* pthread_cond_timedwait takes an absolute time, by default on the realtime clock. The deadline
     is worked out once, before the loop, so repeated wake-ups do not stretch the total wait. */
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += seconds;
  pthread_mutex_lock(&latch->mutex);
  /* A wake-up may be spurious or come from a raise that still leaves the count short, so the
     condition is tested again each time round. */
  while (latch->count < count) {
    if (pthread_cond_timedwait(&latch->changed, &latch->mutex, &until) == ETIMEDOUT) break;
  }
  /* Decided from the count and not from the timeout: a raise can slip in between the deadline
     passing and this thread getting the mutex back, and that still counts as reached. */
  const int reached = latch->count >= count;
  pthread_mutex_unlock(&latch->mutex);
  return reached;
}

/* Copies the text with its terminator into a malloc block of its own, so that the address
   sanitizer can notice a release by someone other than the host. The caller frees it; a failed
   allocation ends the program. */
static char* host_text(const char* text) {
  size_t n = strlen(text) + 1;
  char* copy = malloc(n);
  if (copy == NULL) abort();
  memcpy(copy, text, n);
  return copy;
}

/* Looks at raw bytes, padding included, so a record passes only if its whole memory is zero. That
   is stricter than comparing its members with 0 one by one. */
static int all_zero(const void* memory, size_t size) {
  const unsigned char* bytes = memory;
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return 0;
  }
  return 1;
}

/* Shared by the single record and the array elements. Two members start with a value other than
   zero, direction at 1 and sent_status at 30; the others tested here start as null or 0. */
static void check_message_box_defaults(const VlimMessageBox* box) {
  CHECK(box->direction == 1);
  CHECK(box->sent_status == 30);
  CHECK(box->target_id == NULL && box->channel_id == NULL && box->sender_id == NULL);
  CHECK(box->received_status == NULL && box->object_name == NULL && box->content == NULL);
  CHECK(box->searchable_words == NULL && box->message_uid == NULL && box->extra == NULL);
  CHECK(box->read_receipt_info == NULL && box->read_receipt_info_v2 == NULL);
  CHECK(box->push_config == NULL && box->ext_content == NULL);
  CHECK(box->conv_type == 0 && box->message_id == 0 && box->sent_time == 0);
}

/* Each record is checked before the host writes to it and is then given back through its own
   release function. The array releases also take the count that the allocation was given. */
static void allocation_defaults(void) {
  VlimMessageBox* box = vlim_malloc_message_box();
  CHECK(box != NULL);
  check_message_box_defaults(box);
  vlim_free_message_box(box);

  VlimMessageBox* boxes = vlim_malloc_message_box_vec(3);
  CHECK(boxes != NULL);
  /* Each element is tested, because defaults written to the first one alone would leave direction
     at 0 in boxes[1] and boxes[2]. */
  for (int i = 0; i < 3; ++i) check_message_box_defaults(&boxes[i]);
  vlim_free_message_box_vec(boxes, 3);

  VlimEngineBuilderParam* param = vlim_malloc_engine_builder_param();
  CHECK(param->platform == VlimPlatform_Unknown);
  /* The line before ties the default to the enum name; this one pins the number behind the name,
     so renumbering the enum fails here even if the default follows it. */
  CHECK(param->platform == 127);
  CHECK(param->app_key == NULL && param->sdk_versions == NULL && param->app_version == NULL);
  CHECK(param->sdk_version_count == 0);
  vlim_free_engine_builder_param(param);

  /* The records without defaults come zero-filled. */
  VlimReceivedStatus* status = vlim_malloc_receive_status();
  CHECK(all_zero(status, sizeof *status));
  vlim_free_receive_status(status);
  VlimPushConfig* push = vlim_malloc_push_config();
  CHECK(all_zero(push, sizeof *push));
  vlim_free_push_config(push);
  VlimIosConfig* ios = vlim_malloc_ios_config();
  CHECK(all_zero(ios, sizeof *ios));
  vlim_free_ios_config(ios);
  VlimAndroidConfig* android = vlim_malloc_android_config();
  CHECK(all_zero(android, sizeof *android));
  vlim_free_android_config(android);
  VlimHarmonyConfig* harmony = vlim_malloc_harmony_config();
  CHECK(all_zero(harmony, sizeof *harmony));
  vlim_free_harmony_config(harmony);
  VlimMessageType* type = vlim_malloc_msg_type();
  CHECK(all_zero(type, sizeof *type));
  vlim_free_msg_type(type);
  VlimSDKVersion* version = vlim_malloc_sdk_version();
  CHECK(all_zero(version, sizeof *version));
  vlim_free_sdk_version(version);
  VlimConversation* conversation = vlim_malloc_conversation();
  CHECK(all_zero(conversation, sizeof *conversation));
  vlim_free_conversation(conversation);
  VlimConversationIdentifier* identifier = vlim_malloc_conversation_identifier();
  CHECK(all_zero(identifier, sizeof *identifier));
  vlim_free_conversation_identifier_c(identifier);
  VlimConversationIdentifier* identifiers = vlim_malloc_conversation_identifier_vec(4);
  /* The size is element size times count, so all four records are covered; `sizeof *identifiers`
     alone would test just the first. */
  CHECK(all_zero(identifiers, 4 * sizeof *identifiers));
  vlim_free_conversation_identifier_vec(identifiers, 4);
  VlimPushTokenInfo* tokens = vlim_malloc_push_token_info_vec(2);
  CHECK(all_zero(tokens, 2 * sizeof *tokens));
  vlim_free_push_token_info_vec(tokens, 2);
}

/* An array allocation with a count of 0 or a negative count answers null instead of an empty
   block, so there is nothing to release for the six calls checked first. */
static void counts_below_one(void) {
  CHECK(vlim_malloc_message_box_vec(0) == NULL);
  CHECK(vlim_malloc_message_box_vec(-1) == NULL);
  CHECK(vlim_malloc_conversation_identifier_vec(0) == NULL);
  CHECK(vlim_malloc_conversation_identifier_vec(-1) == NULL);
  CHECK(vlim_malloc_push_token_info_vec(0) == NULL);
  CHECK(vlim_malloc_push_token_info_vec(-5) == NULL);

  /* A release with a count below 1 leaves the array alone: it is still the
   * host's and is released properly afterwards (ASan reports a leak or a
   * double release otherwise). */
  VlimMessageBox* boxes = vlim_malloc_message_box_vec(2);
  vlim_free_message_box_vec(boxes, 0);
  vlim_free_message_box_vec(boxes, -1);
  /* Reading the second element after the two refused releases shows that the memory is still live
     and unchanged: the default direction is in place, and a block already given back would be
     reported as use after free. */
  CHECK(boxes[1].direction == 1);
  vlim_free_message_box_vec(boxes, 2);
  VlimConversationIdentifier* identifiers = vlim_malloc_conversation_identifier_vec(1);
  vlim_free_conversation_identifier_vec(identifiers, 0);
  vlim_free_conversation_identifier_vec(identifiers, 1);
  VlimPushTokenInfo* tokens = vlim_malloc_push_token_info_vec(1);
  vlim_free_push_token_info_vec(tokens, 0);
  vlim_free_push_token_info_vec(tokens, 1);
}

/* There is no CHECK here; the test passes by coming back without a crash or a sanitizer report.
   The array releases get a count above 0, so it is the null pointer that has to be handled and not
   the rule for counts below 1. */
static void null_releases(void) {
  vlim_free_message_box(NULL);
  vlim_free_message_box_vec(NULL, 3);
  vlim_free_receive_status(NULL);
  vlim_free_push_config(NULL);
  vlim_free_ios_config(NULL);
  vlim_free_android_config(NULL);
  vlim_free_harmony_config(NULL);
  vlim_free_msg_type(NULL);
  vlim_free_sdk_version(NULL);
  vlim_free_conversation(NULL);
  vlim_free_conversation_identifier_c(NULL);
  vlim_free_conversation_identifier_vec(NULL, 2);
  vlim_free_engine_builder_param(NULL);
  vlim_free_push_token_info_vec(NULL, 2);
  vlim_free_char(NULL);
}

/* Texts and sub-records the host puts into a record stay the host's: a
 * release of the record leaves them intact, and the host releases them
 * itself (ASan reports a double release or a leak otherwise). */
static void host_texts_survive(void) {
  /* Heap copies are used instead of literals so that a wrong release shows up. `target` and
     `title` go into more than one record, so a library that freed the members of a record would
     touch the same block twice. */
  char* target = host_text("target");
  char* title = host_text("title");
  char* thread = host_text("thread");
  char* notification = host_text("notification");
  char* name = host_text("component");
  VlimReceivedStatus* status = vlim_malloc_receive_status();
  VlimIosConfig* ios = vlim_malloc_ios_config();
  VlimAndroidConfig* android = vlim_malloc_android_config();
  VlimPushConfig* push = vlim_malloc_push_config();
  VlimSDKVersion* versions = vlim_malloc_sdk_version();
  ios->thread_id = thread;
  android->notification_id = notification;
  push->push_title = title;
  push->ios_config = ios;
  push->android_config = android;
  versions->name = name;

  VlimMessageBox* box = vlim_malloc_message_box();
  box->target_id = target;
  box->received_status = status;
  box->push_config = push;
  /* The box still points at `status` and `push` here. Both are read or released further down, so
     this call may give back the box itself but nothing it points at. */
  vlim_free_message_box(box);
  VlimEngineBuilderParam* param = vlim_malloc_engine_builder_param();
  param->app_key = target;
  param->sdk_versions = versions;
  param->sdk_version_count = 1;
  vlim_free_engine_builder_param(param);
  VlimConversationIdentifier* identifiers = vlim_malloc_conversation_identifier_vec(2);
  identifiers[1].target_id = target;
  vlim_free_conversation_identifier_vec(identifiers, 2);
  VlimPushTokenInfo* tokens = vlim_malloc_push_token_info_vec(1);
  tokens[0].token = title;
  vlim_free_push_token_info_vec(tokens, 1);

  /* These reads come after the outer records are gone and follow the pointers through the
     sub-records, so a text or sub-record released along with its owner would be caught here as use
     after free. */
  CHECK(strcmp(target, "target") == 0);
  CHECK(push->push_title == title && strcmp(title, "title") == 0);
  CHECK(push->ios_config == ios && strcmp(ios->thread_id, "thread") == 0);
  CHECK(strcmp(android->notification_id, "notification") == 0);
  CHECK(strcmp(versions->name, "component") == 0);

  /* The push record goes first while it still points at `ios` and `android`. The read on the next
     line then shows that its release does not carry on into the sub-records, which are released
     one by one after it. */
  vlim_free_push_config(push);
  CHECK(strcmp(ios->thread_id, "thread") == 0);
  vlim_free_ios_config(ios);
  vlim_free_android_config(android);
  vlim_free_sdk_version(versions);
  vlim_free_receive_status(status);
  free(target);
  free(title);
  free(thread);
  free(notification);
  free(name);
}

/* One host function per callback shape: the header's typedefs take them as
 * a C host writes them. */
static void on_code(void* context, int32_t code) {
  (void)context, (void)code;
}
static void on_bool(void* context, int32_t code, bool value) {
  (void)context, (void)code, (void)value;
}
static void on_int32(void* context, int32_t code, int32_t value) {
  (void)context, (void)code, (void)value;
}
static void on_message(void* context, int32_t code, const VlimMessageBox* message) {
  (void)context, (void)code, (void)message;
}
static void on_conversation(void* context, int32_t code, const VlimConversation* conversation) {
  (void)context, (void)code, (void)conversation;
}
static void on_service(void* context, int32_t code, const VlimPublicServiceInfo* service) {
  (void)context, (void)code, (void)service;
}
static void on_joined(void* context, int32_t code, const VlimChatroomJoinedInfo* joined) {
  (void)context, (void)code, (void)joined;
}
static void on_room(void* context, int32_t code, const VlimChatroomInfo* info) {
  (void)context, (void)code, (void)info;
}
static void on_recall(void* context, int32_t code, const VlimRecallNotificationMessage* notice) {
  (void)context, (void)code, (void)notice;
}
static void on_messages(void* context, int32_t code, const VlimMessageBox* list, int32_t n) {
  (void)context, (void)code, (void)list, (void)n;
}
static void on_conversations(void* context, int32_t code, const VlimConversation* list, int32_t n) {
  (void)context, (void)code, (void)list, (void)n;
}
static void on_services(void* context, int32_t code, const VlimPublicServiceInfo* list, int32_t n) {
  (void)context, (void)code, (void)list, (void)n;
}
static void on_failed_keys(void* context, int32_t code, const VlimChatroomKeyErrorInfo* list,
                           int32_t n) {
  (void)context, (void)code, (void)list, (void)n;
}
static void on_entries(void* context, int32_t code, const VlimChatroomKvInfo* list, int32_t n) {
  (void)context, (void)code, (void)list, (void)n;
}
static void on_readers(void* context, int32_t code, int32_t total,
                       const VlimReadReceiptV2ReaderInfo* list, int32_t n) {
  (void)context, (void)code, (void)total, (void)list, (void)n;
}
static void on_text(void* context, int32_t code, const char* text) {
  (void)context, (void)code, (void)text;
}
static void on_key_value(void* context, int32_t code, const char* key, const char* value) {
  (void)context, (void)code, (void)key, (void)value;
}
/* Unlike the other shapes, the buffer is not const and belongs to the callback, which has to
   release it. The null that an argument error passes can go straight to vlim_free_bytes, which
   accepts it. */
static void on_bytes(void* context, int32_t code, uint8_t* bytes, int32_t length) {
  (void)context, (void)code, (void)length;
  vlim_free_bytes(bytes);
}
static void on_quiet_hours(void* context, int32_t code, const char* start, int32_t span,
                           int32_t level) {
  (void)context, (void)code, (void)start, (void)span, (void)level;
}

/* The assignments are the main check: a typedef whose parameters differ from the host function
   draws a compiler diagnostic. The calls below then run the host functions directly with null and
   zero arguments, and no engine is involved. */
static void callback_shapes(void) {
  VlimCodeCallback code = on_code;
  VlimBoolCallback flag = on_bool;
  VlimInt32Callback number = on_int32;
  VlimMessageCallback message = on_message;
  VlimConversationCallback conversation = on_conversation;
  VlimPublicServiceCallback service = on_service;
  VlimChatroomJoinedCallback joined = on_joined;
  VlimChatroomInfoCallback room = on_room;
  VlimRecallMessageCallback recall = on_recall;
  VlimMessageListCallback messages = on_messages;
  VlimConversationListCallback conversations = on_conversations;
  VlimPublicServiceListCallback services = on_services;
  VlimChatroomKeyErrorListCallback failed_keys = on_failed_keys;
  VlimChatroomKvListCallback entries = on_entries;
  VlimReadReceiptV2ReadersCallback readers = on_readers;
  VlimTextCallback text = on_text;
  /* The connect callback has the same parameters as the text callback, a context, a code and one
     text, so one host function serves both. */
  VlimConnectCallback connect = on_text;
  VlimKeyValueCallback key_value = on_key_value;
  VlimBytesCallback bytes = on_bytes;
  VlimNoDisturbingCallback quiet_hours = on_quiet_hours;
  /* What an argument error passes in each shape. */
  code(NULL, 34401);
  flag(NULL, 34401, 0);
  number(NULL, 34401, 0);
  message(NULL, 34401, NULL);
  conversation(NULL, 34401, NULL);
  service(NULL, 34401, NULL);
  joined(NULL, 34401, NULL);
  room(NULL, 34401, NULL);
  recall(NULL, 34401, NULL);
  messages(NULL, 34401, NULL, 0);
  conversations(NULL, 34401, NULL, 0);
  services(NULL, 34401, NULL, 0);
  failed_keys(NULL, 34401, NULL, 0);
  entries(NULL, 34401, NULL, 0);
  readers(NULL, 34401, 0, NULL, 0);
  text(NULL, 34401, NULL);
  connect(NULL, 34401, NULL);
  key_value(NULL, 34401, NULL, NULL);
  bytes(NULL, 34401, NULL, 0);
  quiet_hours(NULL, 34401, NULL, 0, 0);

  /* Answer bytes are the host's: vlim_free_bytes releases a malloc block. */
  uint8_t* block = malloc(10);
  if (block == NULL) abort();
  vlim_free_bytes(block);
  vlim_free_bytes(NULL);
}

/* Enum constants are compiled into a host as plain numbers, so a renumbered code would silently
   change meaning for a host that is not rebuilt. These checks pin a few of the numbers. */
static void codes(void) {
  CHECK(VlimEngineError_Success == 0);
  CHECK(VlimEngineError_InvalidArgumentEngineSync == 34401);
  CHECK(VlimEngineError_NotSupportedYet == 99999);
  /* Goes through an int32_t because that is the type in which the callbacks receive their codes. */
  int32_t code = VlimEngineError_MessageNotRegistered;
  CHECK(code == 34021);
}

/* The whole text of a file, from malloc; null when it cannot be read. */
static char* file_text(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  char* text = NULL;
  size_t size = 0;
  for (;;) {
    /* Each round makes room for 4096 more bytes and the terminator. A file of 5000 bytes takes two
       rounds: a block of 4097 filled with 4096 bytes, then one of 8193 that receives the other
       904. On the first round `text` is null and realloc acts as malloc. */
    char* grown = realloc(text, size + 4097);
    if (grown == NULL) abort();
    text = grown;
    size_t n = fread(text + size, 1, 4096, file);
    size += n;
    /* A short read ends the loop. A file of exactly 4096 bytes needs a second round that reads 0,
       and an empty file stops in the first round and yields an empty text, not null. */
    if (n < 4096) break;
  }
  fclose(file);
  text[size] = '\0';
  return text;
}

/* Static storage keeps the pointer that fill_param stores valid after that function has returned. */
static VlimSDKVersion host_versions[1] = {{"host", "1.0"}};

/* The members point at literals and static data, which must not be freed. That works because the
   release of the record leaves the host's texts alone, as host_texts_survive checks. */
static void fill_param(VlimEngineBuilderParam* param) {
  param->app_key = "c-host-app-key";
  param->platform = VlimPlatform_Linux;
  param->device_id = "c-host-device";
  param->package_name = "com.example.chost";
  param->sdk_version = "1.0";
  param->device_model = "model";
  param->device_manufacturer = "maker";
  param->os_version = "os";
  param->sdk_versions = host_versions;
  param->sdk_version_count = 1;
  param->app_version = "1.0";
}

/* A builder of the host's identity; `app_key` null keeps the host's own. */
static VlimEngineBuilder* new_builder_of(const char* app_key) {
  VlimEngineBuilderParam* param = vlim_malloc_engine_builder_param();
  fill_param(param);
  /* The cast only drops const for the assignment; the text is not written to here. */
  if (app_key != NULL) param->app_key = (char*)app_key;
  /* Starts as null so that the check after the call can tell that the out-pointer was really set. */
  VlimEngineBuilder* builder = NULL;
  CHECK(vlim_create_engine_builder(param, &builder) == 0);
  CHECK(builder != NULL);
  /* The record is released before the builder is used, so the later calls on the builder run
     without it, and the caller has just the builder to look after. */
  vlim_free_engine_builder_param(param);
  return builder;
}

/* The caller must hand the result either to vlim_destroy_engine_builder or to
   vlim_engine_builder_build, and not to both, because a build takes the builder even when it
   fails. */
static VlimEngineBuilder* new_builder(void) {
  return new_builder_of(NULL);
}

/* The peer servers' navigation URL and root certificate. */
static void point_at_peers(VlimEngineBuilder* builder, const struct Peers* peers) {
  char* pem = file_text(peers->ca_file);
  CHECK(pem != NULL);
  /* Skipped when the file could not be read: a null text is refused with an argument error, which
     would add a second failure for the same cause. */
  if (pem != NULL) CHECK(vlim_engine_builder_add_trusted_roots_pem(builder, pem) == 0);
  /* The text is released right after the call, long before a build, and free accepts null when
     there was no file to read. */
  free(pem);
  const char* navi[] = {peers->navi};
  CHECK(vlim_engine_builder_set_navi_server(builder, navi, 1) == 0);
}

/* Every builder function as a C host calls it; builders destroyed unbuilt,
 * and a build that fails, which releases its builder (ASan reports a leak
 * otherwise). */
static void builders(const struct Peers* peers) {
  /* Three creations that must fail, each with a single thing wrong: no record, a record without an
     app key, and no out-pointer. */
  VlimEngineBuilderParam* param = vlim_malloc_engine_builder_param();
  fill_param(param);
  VlimEngineBuilder* builder = NULL;
  CHECK(vlim_create_engine_builder(NULL, &builder) ==
        VlimEngineError_InvalidArgumentEngineBuilderParam);
  param->app_key = NULL;
  CHECK(vlim_create_engine_builder(param, &builder) == VlimEngineError_InvalidArgumentAppKey);
  /* Covers both failures so far: neither may have written to the out-pointer. */
  CHECK(builder == NULL);
  /* The app key is put back so that the missing out-pointer is the one fault left for the next
     call to report. */
  param->app_key = "c-host-app-key";
  CHECK(vlim_create_engine_builder(param, NULL) == VlimEngineError_InvalidArgumentEngineBuilder);
  vlim_free_engine_builder_param(param);

  builder = new_builder();
  /* The second entry is null on purpose. The list is accepted below with a count of 2, while a
     count of 0 or a null list is refused, so a null entry alone does not make the call fail. */
  const char* servers[] = {"https://first.example", NULL};
  CHECK(vlim_engine_builder_set_cloud_type(builder, 257) == 0);
  CHECK(vlim_engine_builder_set_db_encrypted(builder, 1) == 0);
  CHECK(vlim_engine_builder_set_enable_group_call(builder, 1) == 0);
  CHECK(vlim_engine_builder_set_enable_reconnect_kick(builder, 0) == 0);
  /* An empty store path is a valid setting, but a null one is an error. Further down the network
     environment differs: there null is accepted as well. */
  CHECK(vlim_engine_builder_set_store_path(builder, "") == 0);
  CHECK(vlim_engine_builder_set_store_path(builder, NULL) ==
        VlimEngineError_InvalidArgumentFileStoragePath);
  CHECK(vlim_engine_builder_set_file_path(builder, "/tmp") == 0);
  CHECK(vlim_engine_builder_set_file_path(builder, NULL) ==
        VlimEngineError_InvalidArgumentFileStoragePath);
  CHECK(vlim_engine_builder_set_network_env(builder, NULL) == 0);
  CHECK(vlim_engine_builder_set_network_env(builder, "env") == 0);
  CHECK(vlim_engine_builder_set_navi_server(builder, servers, 2) == 0);
  CHECK(vlim_engine_builder_set_navi_server(builder, servers, 0) ==
        VlimEngineError_InvalidArgumentNaviUrl);
  CHECK(vlim_engine_builder_set_navi_server(builder, NULL, 1) ==
        VlimEngineError_InvalidArgumentNaviUrl);
  CHECK(vlim_engine_builder_set_statistic_server(builder, "https://stats.example") == 0);
  CHECK(vlim_engine_builder_set_statistic_server(builder, NULL) ==
        VlimEngineError_InvalidArgumentStatisticUrl);
  CHECK(vlim_engine_builder_set_area_code(builder, VlimAreaCode_Na) == 0);
  /* The enum arrives as a plain number, so a C host can pass values that have no name. 0 and 6 are
     both refused with the range error and not stored. */
  CHECK(vlim_engine_builder_set_area_code(builder, 0) == VlimEngineError_InvalidEnumOutOfRange);
  CHECK(vlim_engine_builder_set_area_code(builder, 6) == VlimEngineError_InvalidEnumOutOfRange);
  CHECK(vlim_engine_builder_add_trusted_roots_pem(builder, NULL) ==
        VlimEngineError_InvalidArgumentTrustedRoots);
  /* A text that holds no certificate gets the same code as a null text, so a host cannot tell the
     two cases apart by the code. */
  CHECK(vlim_engine_builder_add_trusted_roots_pem(builder, "no certificate") ==
        VlimEngineError_InvalidArgumentTrustedRoots);
  /* Runs on a builder that is destroyed unbuilt on the next line, so what the builder holds for
     the certificate and the server list also falls under the leak check. */
  if (peers != NULL) point_at_peers(builder, peers);
  CHECK(vlim_destroy_engine_builder(builder) == 0);

  /* A null builder is refused by every function. */
  VlimEngine* engine = NULL;
  CHECK(vlim_engine_builder_set_cloud_type(NULL, 0) ==
        VlimEngineError_InvalidArgumentEngineBuilder);
  CHECK(vlim_engine_builder_set_store_path(NULL, "x") ==
        VlimEngineError_InvalidArgumentEngineBuilder);
  CHECK(vlim_engine_builder_set_navi_server(NULL, servers, 1) ==
        VlimEngineError_InvalidArgumentEngineBuilder);
  CHECK(vlim_engine_builder_add_trusted_roots_pem(NULL, "x") ==
        VlimEngineError_InvalidArgumentEngineBuilder);
  CHECK(vlim_engine_builder_build(NULL, &engine) == VlimEngineError_InvalidArgumentEngineBuilder);
  /* The out-pointer must still be null after the refused build. The same variable is used again
     for the failing build below, which relies on it. */
  CHECK(engine == NULL);
  CHECK(vlim_destroy_engine_builder(NULL) == VlimEngineError_InvalidArgumentEngineBuilder);

  /* A store folder inside a regular file cannot be made: the build fails,
   * leaves the out-pointer alone and has released the builder. */
  char blocker[] = "/tmp/vlim-c-host-XXXXXX";
  /* mkstemp creates a regular file and writes the final name over the X characters in `blocker`,
     which is why that is an array and not a pointer to a literal. */
  int fd = mkstemp(blocker);
  CHECK(fd >= 0);
  if (fd >= 0) {
    /* Large enough: the name has 23 characters, "/store" adds 6, and with the terminator that
       makes 30 of the 64 bytes. */
    char store[64];
    snprintf(store, sizeof store, "%s/store", blocker);
    builder = new_builder();
    CHECK(vlim_engine_builder_set_store_path(builder, store) == 0);
    CHECK(vlim_engine_builder_build(builder, &engine) != 0);
    CHECK(engine == NULL);
    close(fd);
    remove(blocker);
  }

  /* Without an out-pointer nothing is built, and the builder is gone. */
  builder = new_builder();
  CHECK(vlim_engine_builder_build(builder, NULL) == VlimEngineError_InvalidArgumentEngineSync);
}

/* What the engine's callbacks and listeners reported, under one lock; the
 * host waits for it with a deadline. */
struct Heard {
  /* Guards the members below it. The callbacks write them and then broadcast on `changed`, which
     wakes wait_heard to test its condition again. */
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  int connects;
  int32_t connect_code;
  /* Holds at most 127 characters of the id and its terminator; heard_connect cuts off a longer
     one. */
  char user_id[128];
  int disconnects;
  int32_t disconnect_code;
  /* The first 32 statuses in the order they arrived, of which `status_count` are filled. The order
     matters, since engine_session compares the first two. */
  int32_t statuses[32];
  int status_count;
  /* Counts only the log records that carry the tag heard_log looks for. */
  int connect_logs;
};

/* Initialized statically, so it can be used without a setup call; the members not named here start
   at zero. */
static struct Heard heard = {.mutex = PTHREAD_MUTEX_INITIALIZER,
                             .changed = PTHREAD_COND_INITIALIZER};

/* Waits until `ready` holds, at most 120 s; 0 when it never did. */
static int wait_heard(int (*ready)(const struct Heard*)) {
  /* Works like host_latch_wait, with one absolute deadline for the whole wait, but takes a
     condition function in place of a count. `ready` is called with the mutex held, so it must not
     lock it itself. */
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 120;
  pthread_mutex_lock(&heard.mutex);
  int ok = 1;
  while (!ready(&heard)) {
    if (pthread_cond_timedwait(&heard.changed, &heard.mutex, &until) == ETIMEDOUT) {
      /* Tested once more after the deadline, since the last event may have landed while this
         thread was getting the mutex back. */
      ok = ready(&heard);
      break;
    }
  }
  pthread_mutex_unlock(&heard.mutex);
  return ok;
}

/* The context is the pointer given at registration, here `&heard`. The result is stored and the
   waiter woken under the same lock, so the waiter cannot see the raised count without the code and
   the user id that go with it. */
static void heard_connect(void* context, int32_t code, const char* user_id) {
  struct Heard* h = context;
  pthread_mutex_lock(&h->mutex);
  ++h->connects;
  h->connect_code = code;
  /* Copies the id so that engine_session can compare it later. A connect that reports no user
     leaves an empty text, because a null must not be passed to "%s". */
  snprintf(h->user_id, sizeof h->user_id, "%s", user_id == NULL ? "" : user_id);
  pthread_cond_broadcast(&h->changed);
  pthread_mutex_unlock(&h->mutex);
}
static void heard_disconnect(void* context, int32_t code) {
  struct Heard* h = context;
  pthread_mutex_lock(&h->mutex);
  ++h->disconnects;
  h->disconnect_code = code;
  pthread_cond_broadcast(&h->changed);
  pthread_mutex_unlock(&h->mutex);
}
static void heard_status(void* context, int32_t status) {
  struct Heard* h = context;
  pthread_mutex_lock(&h->mutex);
  /* Statuses beyond the 32nd are dropped, which keeps the write inside the array. The broadcast
     still happens, which is harmless because waiters test their condition again. */
  if (h->status_count < 32) h->statuses[h->status_count++] = status;
  pthread_cond_broadcast(&h->changed);
  pthread_mutex_unlock(&h->mutex);
}
static void heard_log(void* context, const VlimLogInfo* info) {
  struct Heard* h = context;
  /* Runs before the lock is taken because it reads nothing but the argument; records with another
     tag, or with none, neither take the lock nor wake the waiter. */
  if (info->tag == NULL || strcmp(info->tag, "P-connect-T") != 0) return;
  pthread_mutex_lock(&h->mutex);
  ++h->connect_logs;
  pthread_cond_broadcast(&h->changed);
  pthread_mutex_unlock(&h->mutex);
}

/* The connect result, the statuses and the log record come through separate callbacks, so this
   waits for all three kinds and assumes no order between them. Two statuses are needed because
   engine_session reads statuses[0] and statuses[1]. */
static int connected(const struct Heard* h) {
  return h->connects > 0 && h->status_count >= 2 && h->connect_logs > 0;
}
static int disconnected(const struct Heard* h) {
  return h->disconnects > 0;
}

/* Called by nftw for each entry. remove deletes a file or an empty folder, so a folder has to come
   after its contents; a nonzero result stops the walk and becomes the result of nftw. */
static int remove_entry(const char* path, const struct stat* info, int flag, struct FTW* ftw) {
  (void)info, (void)flag, (void)ftw;
  return remove(path);
}

/* One listener of each event kind; each counts its calls and checks that
 * its context is the count. */
static atomic_int event_calls;
/* Listener calls whose arguments were not as stated (they run on engine
 * threads, so they count here instead of failing a CHECK). */
static atomic_int event_bad_calls;
/* Only failures are counted here. engine_session checks the count for zero after the engine is
   destroyed. */
static void expect_event(int ok) {
  if (!ok) atomic_fetch_add(&event_bad_calls, 1);
}
/* The setters are given the address of `event_calls` as context, so comparing the pointer shows
   that the engine hands it back unchanged. The listeners below end with this call. */
static void count_event(void* context) {
  expect_event(context == &event_calls);
  atomic_fetch_add(&event_calls, 1);
}
/* Besides counting, it passes the message on to host_message_received. That happens on an engine
   thread, so that function runs beside the main thread and must guard whatever the two share. */
static void ev_received(void* c, const VlimMessageBox* m, const VlimMessageReceivedInfo* info) {
  expect_event(m != NULL && info != NULL);
  host_message_received(m);
  count_event(c);
}
static void ev_offline(void* c) {
  count_event(c);
}
/* Gives its answer before returning by calling `reply` once with the handle it received; null
   stands in the place of the words. */
static void ev_words(void* c, const char* name, const char* content, VlimReplyHandle* handle,
                     VlimReplyFunction reply) {
  (void)name;
  (void)content;
  reply(handle, NULL);
  count_event(c);
}
/* Answers at once and hands back the path it was given. */
static void ev_sight(void* c, int32_t w, int32_t h, const char* path, VlimReplyHandle* handle,
                     VlimReplyFunction reply) {
  (void)w;
  (void)h;
  reply(handle, path);
  count_event(c);
}
/* Most listeners from here on ignore their arguments. They are there so that the setters take a
   function of each signature and the context check runs when an event arrives. */
static void ev_recalled(void* c, const VlimMessageBox* m, const VlimRecallNotificationMessage* n) {
  (void)m;
  (void)n;
  count_event(c);
}
static void ev_blocked(void* c, const VlimMessageBlockInfo* b) {
  (void)b;
  count_event(c);
}
static void ev_receipt(void* c, const VlimMessageBox* m) {
  (void)m;
  count_event(c);
}
static void ev_request(void* c, int32_t t, const char* a, const char* b, const char* u) {
  (void)t;
  (void)a;
  (void)b;
  (void)u;
  count_event(c);
}
static void ev_response(void* c, int32_t t, const char* a, const char* b, const char* u,
                        const VlimReadReceiptUserInfo* users, int32_t n) {
  (void)t;
  (void)a;
  (void)b;
  (void)u;
  (void)users;
  (void)n;
  count_event(c);
}
static void ev_response_v2(void* c, int32_t t, const char* a, const char* b, const char* u,
                           int32_t read, int32_t total) {
  (void)t;
  (void)a;
  (void)b;
  (void)u;
  (void)read;
  (void)total;
  count_event(c);
}
static void ev_update(void* c, const VlimMessageExpansionKvInfo* e, int32_t n,
                      const VlimMessageBox* m) {
  (void)e;
  (void)n;
  (void)m;
  count_event(c);
}
static void ev_remove(void* c, const char* const* keys, int32_t n, const VlimMessageBox* m) {
  (void)keys;
  (void)n;
  (void)m;
  count_event(c);
}
static void ev_destructing(void* c, const VlimMessageBox* m, uint32_t left) {
  (void)m;
  (void)left;
  count_event(c);
}
static void ev_stop(void* c, const VlimMessageBox* m) {
  (void)m;
  count_event(c);
}
/* A notification must bring at least one item, so an empty list counts as a bad call. */
static void ev_conversations(void* c, const VlimConversationStatusChangeItem* items, int32_t n) {
  expect_event(n > 0 && items != NULL);
  count_event(c);
}
static void ev_typing(void* c, int32_t t, const char* a, const char* b, const VlimTypingStatus* s,
                      int32_t n) {
  (void)t;
  (void)a;
  (void)b;
  /* The list is null exactly when the count is 0: null with 0 passes, a list with 3 passes, and
     null with 3 or a list with 0 is a bad call. */
  expect_event((s == NULL) == (n == 0));
  count_event(c);
}
static void ev_read_status(void* c, int32_t t, const char* a, const char* b, int64_t time) {
  (void)t;
  (void)a;
  (void)b;
  (void)time;
  count_event(c);
}
static void ev_room(void* c, int32_t code, const char* room, int32_t status,
                    const VlimChatroomJoinedInfo* joined) {
  (void)code;
  (void)room;
  /* The joined record must come with status 2 and with no other: status 2 without a record is a
     bad call, and so is a record with status 1. */
  expect_event((joined != NULL) == (status == 2));
  count_event(c);
}
static void ev_members(void* c, const VlimChatroomMemberChangeInfo* i) {
  (void)i;
  count_event(c);
}
static void ev_banned(void* c, const VlimChatroomMemberBannedInfo* i) {
  (void)i;
  count_event(c);
}
static void ev_member_blocked(void* c, const VlimChatroomMemberBlockedInfo* i) {
  (void)i;
  count_event(c);
}
static void ev_multi(void* c, const VlimChatroomMultiClientSyncInfo* i) {
  (void)i;
  count_event(c);
}
static void ev_kv_sync(void* c, const char* room) {
  (void)room;
  count_event(c);
}
/* Serves two setters, the one for changed and the one for deleted entries, as both take the same
   signature. */
static void ev_kv(void* c, const char* room, const VlimChatroomKvInfo* e, int32_t n) {
  (void)room;
  (void)e;
  (void)n;
  count_event(c);
}
static void ev_call(void* c, const VlimRtcConfig* config) {
  (void)config;
  count_event(c);
}
static void ev_heartbeat(void* c, const char* room, int64_t id) {
  (void)room;
  (void)id;
  count_event(c);
}
static void ev_heartbeat_result(void* c, int32_t code, const char* room, int64_t id, int64_t v) {
  (void)code;
  (void)room;
  (void)id;
  (void)v;
  count_event(c);
}
static void ev_room_event(void* c, const uint8_t* bytes, int32_t n) {
  (void)bytes;
  (void)n;
  count_event(c);
}
static void ev_rtc_kv(void* c, const VlimRtcKvInfo* e, int32_t n) {
  (void)e;
  (void)n;
  count_event(c);
}

/* Sets every event listener (with `set`) or clears it; each setter returns
 * 0, or 34401 for a null handle. */
static void event_listeners(VlimEngine* engine, int set, int32_t expected) {
  void* c = &event_calls;
/* A macro because the listeners differ in type and could not go through one function parameter. It
   uses `engine`, `c`, `set` and `expected` from the surrounding function; clearing passes null as
   the callback but keeps the context. */
#define SET(setter, fn) CHECK(setter(engine, c, set ? fn : NULL) == expected)
  SET(vlim_engine_set_message_received_listener, ev_received);
  SET(vlim_engine_set_offline_message_sync_completed_listener, ev_offline);
  SET(vlim_engine_set_message_searchable_words_callback_listener, ev_words);
  SET(vlim_engine_set_sight_compress_callback_listener, ev_sight);
  SET(vlim_engine_set_message_recalled_listener, ev_recalled);
  SET(vlim_engine_set_message_blocked_listener, ev_blocked);
  SET(vlim_engine_set_read_receipt_received_listener, ev_receipt);
  SET(vlim_engine_set_read_receipt_request_listener, ev_request);
  SET(vlim_engine_set_read_receipt_response_listener, ev_response);
  SET(vlim_engine_set_read_receipt_response_v2_listener, ev_response_v2);
  SET(vlim_engine_set_message_expansion_update_listener, ev_update);
  SET(vlim_engine_set_message_expansion_remove_listener, ev_remove);
  SET(vlim_engine_set_message_destructing_listener, ev_destructing);
  SET(vlim_engine_set_message_destruction_stop_listener, ev_stop);
  SET(vlim_engine_set_conversation_status_listener, ev_conversations);
  SET(vlim_engine_set_typing_status_listener, ev_typing);
  SET(vlim_engine_set_sync_conversation_read_status_listener, ev_read_status);
  SET(vlim_engine_set_chatroom_status_listener, ev_room);
  SET(vlim_engine_set_chatroom_member_changed_listener, ev_members);
  SET(vlim_engine_set_chatroom_member_banned_listener, ev_banned);
  SET(vlim_engine_set_chatroom_member_blocked_listener, ev_member_blocked);
  SET(vlim_engine_set_chatroom_multi_client_sync_listener, ev_multi);
  SET(vlim_engine_set_chatroom_kv_sync_listener, ev_kv_sync);
  SET(vlim_engine_set_chatroom_kv_changed_listener, ev_kv);
  SET(vlim_engine_set_chatroom_kv_delete_listener, ev_kv);
  SET(vlim_engine_set_voip_call_info_listener, ev_call);
  SET(vlim_engine_set_rtc_heartbeat_send_listener, ev_heartbeat);
  SET(vlim_engine_set_rtc_heartbeat_send_result_listener, ev_heartbeat_result);
  SET(vlim_engine_set_rtc_room_event_listener, ev_room_event);
  SET(vlim_engine_set_rtc_kv_signaling_listener, ev_rtc_kv);
#undef SET
}

/* A build pointed at the peer servers with their root certificate, a
 * connect of the demo user, a disconnect that keeps the push service, and a
 * destroy after which nothing of the engine calls this program. */
static void engine_session(const struct Peers* peers) {
  /* mkdtemp writes the final name into this array. The same folder serves as store path and file
     path, so a single walk at the end removes what the engine left behind. */
  char store[] = "/tmp/vlim-c-host-store-XXXXXX";
  CHECK(mkdtemp(store) != NULL);
  VlimEngineBuilder* builder = new_builder_of(peers->app_key);
  /* The servers, the certificate and the two paths have to be set before the build, which uses up
     the builder. */
  point_at_peers(builder, peers);
  CHECK(vlim_engine_builder_set_store_path(builder, store) == 0);
  CHECK(vlim_engine_builder_set_file_path(builder, store) == 0);
  VlimEngine* engine = NULL;
  CHECK(vlim_engine_builder_build(builder, &engine) == 0);
  /* The failure is already recorded; the rest of the session needs an engine and is skipped. */
  if (engine == NULL) return;

  char* text = NULL;
  /* The text is handed over to the host, which releases it with vlim_free_char. */
  CHECK(vlim_engine_get_sdk_version(engine, &text) == 0);
  CHECK(text != NULL && strcmp(text, "0.17.1") == 0);
  vlim_free_char(text);
  /* Cleared because the next call is expected to succeed without a text. Before a connect there is
     no user id, and the old pointer would otherwise still be standing there. */
  text = NULL;
  CHECK(vlim_engine_get_user_id(engine, &text) == 0);
  CHECK(text == NULL);
  int64_t delta = 0;
  CHECK(vlim_engine_get_delta_time(engine, &delta) == 0);
  /* A missing out-pointer is answered with the not-supported code here, not with an argument error
     as in the builder functions. */
  CHECK(vlim_engine_get_delta_time(engine, NULL) == VlimEngineError_NotSupportedYet);
  CHECK(vlim_engine_set_device_id(engine, "c-host-device-2") == 0);
  CHECK(vlim_engine_notify_app_state_changed(engine, VlimAppState_Foreground) == 0);
  CHECK(vlim_engine_notify_app_state_changed(engine, 4) == VlimEngineError_InvalidEnumOutOfRange);
  CHECK(vlim_engine_notify_network_changed(engine, 7) == VlimEngineError_InvalidEnumOutOfRange);
  /* The second entry stays zero-filled, so its push type is null. One incomplete entry makes the
     whole call fail, even though the first is filled in. */
  VlimPushTokenInfo* tokens = vlim_malloc_push_token_info_vec(2);
  tokens[0].push_type = "fcm";
  tokens[0].token = "c-host-push-token";
  CHECK(vlim_engine_set_push_token(engine, tokens, 2) == VlimEngineError_InvalidArgumentPushType);
  vlim_free_push_token_info_vec(tokens, 2);
  CHECK(vlim_engine_set_log_filter(engine, 4) == 0);
  CHECK(vlim_engine_insert_log(engine, NULL) == VlimEngineError_InvalidArgumentLogInfo);
  /* Initialized by position, so the values depend on the order in which the header declares the
     members; a reordered record would need this line changed too. */
  VlimInsertLogInfo record = {1, 0, 3, "c-host", "{}", 0, NULL};
  CHECK(vlim_engine_insert_log(engine, &record) == 0);
  /* Clearing a listener that was not set before is not an error. */
  CHECK(vlim_engine_set_cmp_send_listener(engine, NULL, NULL) == 0);
  CHECK(vlim_engine_set_database_status_listener(engine, NULL, NULL) == 0);

  /* First with a null engine, where each setter has to refuse, then with the real one. The two
     rounds go through the same list of setters. */
  event_listeners(NULL, 1, VlimEngineError_InvalidArgumentEngineSync);
  event_listeners(engine, 1, 0);
  /* The listeners are installed before the connect. If they came later, the first statuses or the
     log record that `connected` waits for could already have gone by. */
  CHECK(vlim_engine_set_log_listener(engine, &heard, heard_log) == 0);
  CHECK(vlim_engine_set_connection_status_listener(engine, &heard, heard_status) == 0);
  /* The call returns no code; its outcome arrives in heard_connect, which is why the checks wait
     first. */
  vlim_engine_connect(engine, peers->token, 0, &heard, heard_connect);
  CHECK(wait_heard(connected));
  pthread_mutex_lock(&heard.mutex);
  CHECK(heard.connect_code == 0);
  CHECK(heard.statuses[0] == VlimConnectionStatus_Connecting);
  CHECK(heard.statuses[1] == VlimConnectionStatus_Connected);
  pthread_mutex_unlock(&heard.mutex);
  VlimConnectionStatus status = VlimConnectionStatus_Idle;
  CHECK(vlim_engine_get_connection_status(engine, &status) == 0);
  CHECK(status == VlimConnectionStatus_Connected);
  CHECK(vlim_engine_get_user_id(engine, &text) == 0);
  CHECK(text != NULL && strcmp(text, heard.user_id) == 0);
  vlim_free_char(text);

  /* Each area of the interface drives the connected engine in its own file. */
  host_conversations(engine, peers);
  /* The area drivers run between the connect and the disconnect, with the event listeners still
     installed, so the events they cause reach the ev_ functions and their argument checks. */
  host_messages(engine, peers);
  host_chatrooms(engine, peers);
  host_store(engine, peers);

  vlim_engine_disconnect(engine, VlimDisconnectMode_KeepPush, &heard, heard_disconnect);
  /* The engine must not be destroyed before this answer has come, or the disconnect callback might
     go unseen. */
  CHECK(wait_heard(disconnected));
  CHECK(heard.disconnect_code == 0);
  event_listeners(engine, 0, 0);
  CHECK(vlim_destroy_engine(engine) == 0);
  /* Read after the destroy, when no listener call can still add to the count, so the value is
     final. */
  CHECK(atomic_load(&event_bad_calls) == 0);
  /* Comes last because the engine keeps its files in this folder. FTW_DEPTH visits the contents
     before the folder, which remove needs, and FTW_PHYS keeps the walk from following symbolic
     links out of the tree; 16 limits the descriptors nftw holds open. */
  CHECK(nftw(store, remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0);
}

/* The developer log: the first callback installed stays; a record written
 * while a thread is inside the callback (here by a refused call the callback
 * makes) does not reach the callback again. */
static atomic_int dev_first_calls;
/* Has to stay 0, since `dev_second` is installed after `dev_first`. */
static atomic_int dev_second_calls;
static atomic_int dev_nested_calls;
/* Kept per thread, so a record written by another thread while one is inside the callback is not
   mistaken for a nested call. */
static _Thread_local int in_dev_callback;

/* The flag is set before the inner call and cleared at the end. If the record of that inner
   refused call came back to this function on the same thread, it would find the flag at 1 and be
   counted as nested. */
static void dev_first(uint8_t level, const char* message) {
  (void)level;
  if (in_dev_callback) atomic_fetch_add(&dev_nested_calls, 1);
  in_dev_callback = 1;
  atomic_fetch_add(&dev_first_calls, 1);
  if (strstr(message, "InvalidArgumentEngineBuilder") != NULL) {
    /* Refused because the builder is null, which is itself something to log. That makes it the
       record that must not come back here. */
    vlim_engine_builder_set_cloud_type(NULL, 0);
  }
  in_dev_callback = 0;
}
static void dev_second(uint8_t level, const char* message) {
  (void)level, (void)message;
  atomic_fetch_add(&dev_second_calls, 1);
}

static void developer_log(void) {
  /* Call stacks in error records cost seconds under the sanitizers. */
  setenv("VLIM_BACKTRACE", "0", 1);
  /* The last argument 0 keeps a level that is already set in the environment, while the setting
     above it is forced with 1. */
  setenv("VLIM_LOG_LEVEL", "warn", 0);
  vlim_dev_log_init(dev_first);
  vlim_dev_log_init(dev_second);
  /* This refusal writes the record that starts the test: `dev_first` finds the error name in its
     text and makes its own refused call. The counters can be read straight afterwards. */
  CHECK(vlim_engine_builder_set_db_encrypted(NULL, 1) ==
        VlimEngineError_InvalidArgumentEngineBuilder);
  /* A lower bound, because the number of records written for one refusal is not what is being
     tested. */
  CHECK(atomic_load(&dev_first_calls) >= 1);
  CHECK(atomic_load(&dev_second_calls) == 0);
  CHECK(atomic_load(&dev_nested_calls) == 0);
}

/* The developer log comes first, so its environment variables are set before the other library
   calls. The sections up to callback_shapes need no servers; the engine session runs only when the
   arguments describe the peers. */
int main(int argc, char** argv) {
  developer_log();
  allocation_defaults();
  counts_below_one();
  null_releases();
  host_texts_survive();
  codes();
  callback_shapes();
  /* Beside the peer servers: navi=<URL> ca=<file> http=<URL> token=<token>
   * peer=<user id> app_key=<app key>, each argument as the servers printed
   * it. */
  struct Peers peers = {0};
  int have_peers = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    /* `slot` is the member this argument fills and `skip` the length of its prefix. For "peer=bob"
       the slot is peers.peer and skip is 5, so the member points at "bob" inside argv, which lives
       as long as the program; nothing is copied. */
    const char** slot = NULL;
    size_t skip = 0;
    if (strncmp(arg, "navi=", 5) == 0) slot = &peers.navi, skip = 5;
    if (strncmp(arg, "ca=", 3) == 0) slot = &peers.ca_file, skip = 3;
    if (strncmp(arg, "http=", 5) == 0) slot = &peers.http, skip = 5;
    if (strncmp(arg, "token=", 6) == 0) slot = &peers.token, skip = 6;
    if (strncmp(arg, "peer=", 5) == 0) slot = &peers.peer, skip = 5;
    if (strncmp(arg, "app_key=", 8) == 0) slot = &peers.app_key, skip = 8;
    /* An argument with no known prefix is recorded as a failure and otherwise ignored. */
    CHECK(slot != NULL);
    /* The comma makes both assignments part of the if, so `have_peers` is set only by an argument
       that was recognized. */
    if (slot != NULL) *slot = arg + skip, have_peers = 1;
  }
  if (have_peers) {
    /* One recognized argument means the caller wants the session, so a missing one is reported as
       a failure instead of quietly skipping it. */
    CHECK(peers.navi != NULL && peers.ca_file != NULL && peers.http != NULL);
    CHECK(peers.token != NULL && peers.peer != NULL && peers.app_key != NULL);
  }
  const int complete =
      have_peers && peers.navi != NULL && peers.ca_file != NULL && peers.token != NULL;
  /* Without a usable set of peers the builder checks still run, only without the peers'
     certificate and navigation URL. */
  builders(complete ? &peers : NULL);
  if (complete) engine_session(&peers);
  if (atomic_load(&failures) != 0) {
    fprintf(stderr, "%d checks failed\n", atomic_load(&failures));
    return 1;
  }
  printf("c host: all checks passed\n");
  return 0;
}
