/*
 * Carries the details of one blocked message as a plain value. The seven-argument constructor
 * moves its strings in, and `extra` is added afterwards through set_extra.
 */
#pragma once
// The notice handed to the host's message-blocked listener.

#include <string>
#include <utility>

#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

struct MessageBlockInfo {
  ConversationType conv_type = ConversationType::Private;
  std::string target_id;
  std::string channel_id;
  std::string block_msg_uid;  // server uid of the blocked message
  MessageBlockType msg_block_type = MessageBlockType::None;
  MessageBlockSourceType source_type = MessageBlockSourceType::Default;
  std::string source_content;
  std::string extra;  // empty unless set

  // Has to be spelled out, because the constructor below suppresses the implicit one.
  MessageBlockInfo() = default;
  // `extra` starts empty.
  MessageBlockInfo(ConversationType conv_type, std::string target_id, std::string channel_id,
                   std::string block_msg_uid, MessageBlockType msg_block_type,
                   MessageBlockSourceType source_type, std::string source_content)
      : conv_type(conv_type),
        target_id(std::move(target_id)),
        channel_id(std::move(channel_id)),
        block_msg_uid(std::move(block_msg_uid)),
        msg_block_type(msg_block_type),
        source_type(source_type),
        source_content(std::move(source_content)) {}

  void set_extra(std::string text) { extra = std::move(text); }

  // Compares all eight fields, `extra` included, so two notices with the same uid are unequal when
  // only one has an extra text.
  bool operator==(const MessageBlockInfo&) const = default;
};

}  // namespace vlim
