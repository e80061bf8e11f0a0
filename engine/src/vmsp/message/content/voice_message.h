#pragma once
// "VL:VcMsg": a short recording carried inside the message as Base64 text.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/src/vmsp/message/content/content_json.h"

namespace vlim {

class VoiceMessage final : public ContentWithBase<VoiceMessage> {
 public:
  std::string base64;          // the recording, neither checked nor decoded
  std::uint32_t duration = 0;  // seconds

  [[nodiscard]] auto tie() const { return std::tie(base_info, base64, duration); }

  [[nodiscard]] static content_json::JsonResult<VoiceMessage> from_json(std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  [[nodiscard]] std::string debug() const override;
};

// The check before a voice is sent: its duration must be 1 to 60 seconds,
// else InvalidArgumentAudioDuration (after the "invalid 'content.duration'"
// record and the error record). Shared with the high-quality voice.
[[nodiscard]] Result<void> check_voice_duration(std::uint32_t duration);

}  // namespace vlim
