/* A host program written in plain C11 against vlim.h and linked against the
 * shared library, run under the sanitizers of the build. It checks the
 * header's layouts at compile time and drives the exported functions; a
 * failed check prints its line and ends the program with status 1. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "record_layout.h"
#include "vlim.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

static char* host_text(const char* text) {
  size_t n = strlen(text) + 1;
  char* copy = malloc(n);
  if (copy == NULL) abort();
  memcpy(copy, text, n);
  return copy;
}

static int all_zero(const void* memory, size_t size) {
  const unsigned char* bytes = memory;
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return 0;
  }
  return 1;
}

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

static void allocation_defaults(void) {
  VlimMessageBox* box = vlim_malloc_message_box();
  CHECK(box != NULL);
  check_message_box_defaults(box);
  vlim_free_message_box(box);

  VlimMessageBox* boxes = vlim_malloc_message_box_vec(3);
  CHECK(boxes != NULL);
  for (int i = 0; i < 3; ++i) check_message_box_defaults(&boxes[i]);
  vlim_free_message_box_vec(boxes, 3);

  VlimEngineBuilderParam* param = vlim_malloc_engine_builder_param();
  CHECK(param->platform == VlimPlatform_Unknown);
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
  CHECK(all_zero(identifiers, 4 * sizeof *identifiers));
  vlim_free_conversation_identifier_vec(identifiers, 4);
  VlimPushTokenInfo* tokens = vlim_malloc_push_token_info_vec(2);
  CHECK(all_zero(tokens, 2 * sizeof *tokens));
  vlim_free_push_token_info_vec(tokens, 2);
}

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
  CHECK(boxes[1].direction == 1);
  vlim_free_message_box_vec(boxes, 2);
  VlimConversationIdentifier* identifiers = vlim_malloc_conversation_identifier_vec(1);
  vlim_free_conversation_identifier_vec(identifiers, 0);
  vlim_free_conversation_identifier_vec(identifiers, 1);
  VlimPushTokenInfo* tokens = vlim_malloc_push_token_info_vec(1);
  vlim_free_push_token_info_vec(tokens, 0);
  vlim_free_push_token_info_vec(tokens, 1);
}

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

  CHECK(strcmp(target, "target") == 0);
  CHECK(push->push_title == title && strcmp(title, "title") == 0);
  CHECK(push->ios_config == ios && strcmp(ios->thread_id, "thread") == 0);
  CHECK(strcmp(android->notification_id, "notification") == 0);
  CHECK(strcmp(versions->name, "component") == 0);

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
static void on_bool(void* context, int32_t code, uint8_t value) {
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
static void on_bytes(void* context, int32_t code, uint8_t* bytes, int32_t length) {
  (void)context, (void)code, (void)length;
  vlim_free_bytes(bytes);
}
static void on_quiet_hours(void* context, int32_t code, const char* start, int32_t span,
                           int32_t level) {
  (void)context, (void)code, (void)start, (void)span, (void)level;
}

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

static void codes(void) {
  CHECK(VlimEngineError_Success == 0);
  CHECK(VlimEngineError_InvalidArgumentEngineSync == 34401);
  CHECK(VlimEngineError_NotSupportedYet == 99999);
  int32_t code = VlimEngineError_MessageNotRegistered;
  CHECK(code == 34021);
}

int main(void) {
  allocation_defaults();
  counts_below_one();
  null_releases();
  host_texts_survive();
  codes();
  callback_shapes();
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("c host: all checks passed\n");
  return 0;
}
