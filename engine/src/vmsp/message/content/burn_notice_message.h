#pragma once
// "VL:BurnNoticeMsg": the burn-after-reading countdown of the listed messages
// has begun.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/src/vmsp/message/content/content_json.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

class BurnNoticeMessage final : public ContentWithBase<BurnNoticeMessage> {
 public:
  std::vector<std::string> burn_message_uid_vec;  // "burnMessageUIds"

  [[nodiscard]] auto tie() const { return std::tie(base_info, burn_message_uid_vec); }

  [[nodiscard]] static MessageType msg_type();
  [[nodiscard]] static content_json::JsonResult<BurnNoticeMessage> from_json(std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  [[nodiscard]] std::string debug() const override;
  // Wrapped for sending: its message type, no raw text.
  [[nodiscard]] MessageContent into_message_content() && {
    return vlim::into_message_content(std::move(*this), msg_type());
  }
};

}  // namespace vlim
