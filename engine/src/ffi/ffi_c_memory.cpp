// Allocation and release of the records a host fills. A release clears the
// record's pointers and frees the record only: the texts and sub-records the
// host put there stay the host's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vlim.h"

namespace {

// Zero-filled memory for `count` records; a failed allocation ends the
// process, so no caller ever sees null for a count above 0.
template <class T>
T* zeroed(std::int32_t count = 1) {
  // The count must be at least 1: a negative one would turn into a huge size in the cast, which is
  // why the array functions below reject it first. calloc checks the product of count and size
  // itself and returns null if it overflows.
  void* memory = std::calloc(static_cast<std::size_t>(count), sizeof(T));
  if (memory == nullptr) std::abort();
  return static_cast<T*>(memory);
}

// Only pointers are reset; the numbers keep their values because the memory is freed right after.
// Nothing is freed through these pointers, so the host must release its texts and sub-records
// itself, and before this, while it can still read them here.
void clear(VlimMessageBox& box) {
  box.target_id = nullptr;
  box.channel_id = nullptr;
  box.sender_id = nullptr;
  box.received_status = nullptr;
  box.object_name = nullptr;
  box.content = nullptr;
  box.searchable_words = nullptr;
  box.message_uid = nullptr;
  box.extra = nullptr;
  box.read_receipt_info = nullptr;
  box.read_receipt_info_v2 = nullptr;
  box.push_config = nullptr;
  box.ext_content = nullptr;
}

// These two fields do not start at zero, so zero-filled memory alone is not a valid fresh box.
// Both the single and the array allocation have to run this on each box.
void init(VlimMessageBox& box) {
  box.direction = 1;
  box.sent_status = 30;
}

// The one release of the three 16-byte records made only of pointers the
// host owns.
void free_pair_record(void* record) {
  // Freeing null does nothing, so the callers need no check of their own.
  std::free(record);
}

}  // namespace

extern "C" {

VlimMessageBox* vlim_malloc_message_box(void) {
  auto* box = zeroed<VlimMessageBox>();
  init(*box);
  return box;
}

void vlim_free_message_box(VlimMessageBox* box) {
  // The check is needed because clear writes through the pointer, which free alone would not do.
  if (box == nullptr) return;
  clear(*box);
  std::free(box);
}

VlimMessageBox* vlim_malloc_message_box_vec(int32_t count) {
  // Zero or a negative count gives null instead of ending the process, so here null means an empty
  // request and not a lack of memory.
  if (count < 1) return nullptr;
  auto* boxes = zeroed<VlimMessageBox>(count);
  // The boxes lie in one block: a count of 3 initialises indexes 0 to 2, and no box may be freed
  // on its own.
  for (int32_t i = 0; i < count; ++i) init(boxes[i]);
  return boxes;
}

// Pass the count used for the allocation. It drives the clearing, so a larger one would write past
// the block; with a count below 1 the call returns without freeing anything.
void vlim_free_message_box_vec(VlimMessageBox* boxes, int32_t count) {
  if (boxes == nullptr || count < 1) return;
  for (int32_t i = 0; i < count; ++i) clear(boxes[i]);
  std::free(boxes);
}

VlimReceivedStatus* vlim_malloc_receive_status(void) {
  return zeroed<VlimReceivedStatus>();
}

// Frees without clearing, as the record is gone at once; null is accepted.
void vlim_free_receive_status(VlimReceivedStatus* status) {
  std::free(status);
}

VlimPushConfig* vlim_malloc_push_config(void) {
  return zeroed<VlimPushConfig>();
}

// The three platform configs are separate allocations of the host. They are only unlinked here, so
// the host releases each with its own function and must keep its pointers to them.
void vlim_free_push_config(VlimPushConfig* config) {
  if (config == nullptr) return;
  config->push_title = nullptr;
  config->push_content = nullptr;
  config->push_data = nullptr;
  config->ios_config = nullptr;
  config->android_config = nullptr;
  config->harmony_config = nullptr;
  std::free(config);
}

VlimIosConfig* vlim_malloc_ios_config(void) {
  return zeroed<VlimIosConfig>();
}

// Resets the whole record by assignment, so the null check must come first. Texts that its fields
// pointed to are not freed.
void vlim_free_ios_config(VlimIosConfig* config) {
  if (config == nullptr) return;
  *config = VlimIosConfig{};
  std::free(config);
}

VlimAndroidConfig* vlim_malloc_android_config(void) {
  return zeroed<VlimAndroidConfig>();
}

void vlim_free_android_config(VlimAndroidConfig* config) {
  if (config == nullptr) return;
  *config = VlimAndroidConfig{};
  std::free(config);
}

VlimHarmonyConfig* vlim_malloc_harmony_config(void) {
  return zeroed<VlimHarmonyConfig>();
}

void vlim_free_harmony_config(VlimHarmonyConfig* config) {
  free_pair_record(config);
}

VlimMessageType* vlim_malloc_msg_type(void) {
  return zeroed<VlimMessageType>();
}

void vlim_free_msg_type(VlimMessageType* type) {
  free_pair_record(type);
}

VlimSDKVersion* vlim_malloc_sdk_version(void) {
  return zeroed<VlimSDKVersion>();
}

void vlim_free_sdk_version(VlimSDKVersion* version) {
  free_pair_record(version);
}

VlimConversation* vlim_malloc_conversation(void) {
  return zeroed<VlimConversation>();
}

// Unlinks the texts and frees the record; a text the host allocated for it stays allocated until
// the host frees it.
void vlim_free_conversation(VlimConversation* conversation) {
  if (conversation == nullptr) return;
  conversation->target_id = nullptr;
  conversation->channel_id = nullptr;
  conversation->object_name = nullptr;
  conversation->sender_id = nullptr;
  conversation->content = nullptr;
  conversation->draft = nullptr;
  std::free(conversation);
}

VlimConversationIdentifier* vlim_malloc_conversation_identifier(void) {
  return zeroed<VlimConversationIdentifier>();
}

void vlim_free_conversation_identifier_c(VlimConversationIdentifier* identifier) {
  std::free(identifier);
}

VlimConversationIdentifier* vlim_malloc_conversation_identifier_vec(int32_t count) {
  if (count < 1) return nullptr;
  return zeroed<VlimConversationIdentifier>(count);
}

// The count serves only as a check, since the identifiers are not cleared one by one and the block
// is freed whole.
void vlim_free_conversation_identifier_vec(VlimConversationIdentifier* identifiers, int32_t count) {
  if (identifiers == nullptr || count < 1) return;
  std::free(identifiers);
}

VlimEngineBuilderParam* vlim_malloc_engine_builder_param(void) {
  auto* param = zeroed<VlimEngineBuilderParam>();
  // Set by name, so a fresh parameter record reads as unknown whatever number that constant has.
  param->platform = VlimPlatform_Unknown;
  return param;
}

void vlim_free_engine_builder_param(VlimEngineBuilderParam* param) {
  if (param == nullptr) return;
  *param = VlimEngineBuilderParam{};
  std::free(param);
}

VlimPushTokenInfo* vlim_malloc_push_token_info_vec(int32_t count) {
  if (count < 1) return nullptr;
  return zeroed<VlimPushTokenInfo>(count);
}

void vlim_free_push_token_info_vec(VlimPushTokenInfo* tokens, int32_t count) {
  if (tokens == nullptr || count < 1) return;
  // Runs over exactly the allocated count and resets each entry, then the block is freed once;
  // token texts stay with the host.
  for (int32_t i = 0; i < count; ++i) tokens[i] = VlimPushTokenInfo{};
  std::free(tokens);
}

// The text must come from the C allocator, not from new, because it goes straight to free. Null is
// accepted, and a second call with the same pointer is not allowed.
void vlim_free_char(char* text) {
  std::free(text);
}

// Needs no length, as the allocator knows the block's size; the pointer must be the start of the
// block, not a position inside it.
void vlim_free_bytes(uint8_t* bytes) {
  std::free(bytes);
}

}  // extern "C"
