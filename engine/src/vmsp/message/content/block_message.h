#pragma once
// "VL:InterceptMsg": the server blocked a message; names it, the kind of
// block and which part of the message was blocked.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/src/vmsp/message/block_message_info.h"
#include "engine/src/vmsp/message/content/content_json.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

class BlockMessage final : public ContentWithBase<BlockMessage> {
 public:
  std::string block_msg_uid;                                             // "msgUId", required
  MessageBlockType msg_block_type = MessageBlockType::None;              // "interceptType"
  MessageBlockSourceType source_type = MessageBlockSourceType::Default;  // "sourceType"
  std::string source_content;                                            // "sourceContent"

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, block_msg_uid, msg_block_type, source_type, source_content);
  }

  [[nodiscard]] static MessageType get_msg_type();
  [[nodiscard]] static content_json::JsonResult<BlockMessage> from_json(std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  [[nodiscard]] std::string debug() const override;
};

}  // namespace vlim
