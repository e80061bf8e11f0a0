#pragma once
// "VL:HQVCMsg": a high-quality recording kept as a file, uploaded before the
// message is sent and then referred to by its address.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/src/vmsp/message/content/media_content.h"

namespace vlim {

class HQVoiceMessage final : public MediaContent<HQVoiceMessage> {
 public:
  std::uint32_t duration = 0;  // seconds

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, media_name, local_path, remote_url, duration);
  }

  [[nodiscard]] static content_json::JsonResult<HQVoiceMessage> from_json(std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  // Without "localPath", keys sorted.
  [[nodiscard]] Result<std::string> encode_for_send() const override;
  [[nodiscard]] std::string debug() const override;
};

// The check before sending: an uploaded recording passes as it is; otherwise
// it needs a local path (InvalidArgumentMediaLocalPath) and a duration of 1 to
// 60 seconds (InvalidArgumentAudioDuration), and an empty name is taken from
// the path's last component. Never looks at the file.
[[nodiscard]] Result<void> handle_msg_before_send(HQVoiceMessage& hqvc);

}  // namespace vlim
