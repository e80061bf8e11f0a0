#pragma once
// "VL:SRSMsg": tells the user's other clients up to which send time a
// conversation has been read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/src/vmsp/message/content/content_json.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

class SyncReadStatusMessage final : public ContentWithBase<SyncReadStatusMessage> {
 public:
  std::int64_t last_message_send_time = 0;

  [[nodiscard]] auto tie() const { return std::tie(base_info, last_message_send_time); }

  [[nodiscard]] static MessageType get_msg_type();
  // "lastMessageSendTime" may also come as a numeric string.
  [[nodiscard]] static content_json::JsonResult<SyncReadStatusMessage> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  [[nodiscard]] std::string debug() const override;
  // Wrapped for sending: its message type, no raw text.
  [[nodiscard]] MessageContent into_message_content() && {
    return vlim::into_message_content(std::move(*this), get_msg_type());
  }
};

}  // namespace vlim
