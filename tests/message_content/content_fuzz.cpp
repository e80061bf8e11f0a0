// Feeds arbitrary bytes to the strict reader and to every content kind's
// constructor, the push settings and the expansion reader. Whatever a kind
// accepts must encode, and its encoding must read back to the same encoding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/json_reader.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/message/content/block_message.h"
#include "engine/src/vmsp/message/content/burn_notice_message.h"
#include "engine/src/vmsp/message/content/chatroom/chatroom_messages.h"
#include "engine/src/vmsp/message/content/command_message.h"
#include "engine/src/vmsp/message/content/delivered_message.h"
#include "engine/src/vmsp/message/content/file_message.h"
#include "engine/src/vmsp/message/content/gif_message.h"
#include "engine/src/vmsp/message/content/hqvc_message.h"
#include "engine/src/vmsp/message/content/image_message.h"
#include "engine/src/vmsp/message/content/info_ntf_message.h"
#include "engine/src/vmsp/message/content/lbs_message.h"
#include "engine/src/vmsp/message/content/log_cmd_message.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/content/reference_message.h"
#include "engine/src/vmsp/message/content/rich_content_message.h"
#include "engine/src/vmsp/message/content/sight_message.h"
#include "engine/src/vmsp/message/content/sync_read_status_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/content/typing_status_message.h"
#include "engine/src/vmsp/message/content/voice_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_push_config.h"

namespace {

using namespace vlim;

template <class Kind>
void feed(std::string_view text) {
  const auto read = Kind::from_json(text);
  if (!read) return;
  (void)read->debug();
  const auto encoded = read->encode();
  if (!encoded) {
    // Only a coordinate JSON cannot hold may refuse, and the reader never
    // produces one.
    std::abort();
  }
  if (encoded->empty()) return;  // kinds that are only received
  const auto again = Kind::from_json(*encoded);
  if (!again || again->encode() != *encoded) std::abort();
}

template <class... Kinds>
void feed_all(std::string_view text) {
  (feed<Kinds>(text), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)common::json::parse(text);
  feed_all<TextMessage, ReferenceMessage, RichContentMessage, LocationMessage,
           InformationNtfMessage, CommandMessage, CommandNtfMessage, RecallCommandMessage,
           RecallNotificationMessage, ReadReceiptMessage, ReadReceiptRequestV1Message,
           ReadReceiptResponseV1Message, GroupReadReceiptV2Message, SyncReadStatusMessage,
           DeliveredMessage, TypingStatusMessage, BurnNoticeMessage, BlockMessage, LogCmdMessage,
           ChatroomKVNoticeMessage, ChatroomMemberChangedMessage, ChatroomMemberBannedMessage,
           ChatroomMemberBlockedMessage, ChatroomMultiClientSyncMessage, VoiceMessage,
           HQVoiceMessage, ImageMessage, GifMessage, SightMessage, FileMessage>(text);

  // Whatever platform options are read must be written without error, and
  // the written form must read back to the same parts.
  pb::PbMessage message;
  message.mutable_push_ext()->set_platform_config(std::string(text));
  const PushConfig config = PushConfig::from(message);
  const auto platform = config.to_string();
  if (!platform) std::abort();
  message.mutable_push_ext()->set_platform_config(*platform);
  const PushConfig again = PushConfig::from(message);
  if (again.ios_config.value() != config.ios_config.value() ||
      again.harmony_config.value() != config.harmony_config.value()) {
    std::abort();
  }

  MessageBox box;
  box.ext_content = ext_content_from_json(text);
  const auto expansion = box.get_ext_content_json([] { return kExpansionEpochMs; });
  if (!expansion || ext_content_from_json(*expansion) != box.ext_content) std::abort();
  return 0;
}
