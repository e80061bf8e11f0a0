#pragma once
// "VL:TypSts": the sender is typing a content of the given object name.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/src/vmsp/message/content/content_json.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

class TypingStatusMessage final : public ContentWithBase<TypingStatusMessage> {
 public:
  std::string object_name;  // "typingContentType"

  [[nodiscard]] auto tie() const { return std::tie(base_info, object_name); }

  [[nodiscard]] static MessageType msg_type();
  [[nodiscard]] static content_json::JsonResult<TypingStatusMessage> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  [[nodiscard]] std::string debug() const override;
  // Wrapped for sending: its message type, no raw text.
  [[nodiscard]] MessageContent into_message_content() && {
    return vlim::into_message_content(std::move(*this), msg_type());
  }
};

}  // namespace vlim
