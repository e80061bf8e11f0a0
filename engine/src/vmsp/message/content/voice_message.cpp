/*
 * Converts a voice message, its audio text and its duration, between JSON text and its typed form,
 * and holds the separate check on the allowed duration. Parsing does not run that check, so a
 * parsed message can hold a duration outside the range.
 */
#include "engine/src/vmsp/message/content/voice_message.h"

#include "common/dev_log.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim {

using namespace content_json;

namespace {
constexpr std::string_view kVoiceMessageTarget = "vlim::vmsp::message::content::voice_message";
constexpr std::uint32_t kMinDuration = 1;
constexpr std::uint32_t kMaxDuration = 60;
}  // namespace

content_json::JsonResult<VoiceMessage> VoiceMessage::from_json(std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("VoiceMessage");
  const Fields fields(*object, {"content", "duration"});
  VoiceMessage m;
  if (!fields.ok() || !read(fields.get("content"), m.base64) ||
      !read(fields.get("duration"), m.duration)) {
    return refused("VoiceMessage");
  }
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> VoiceMessage::encode() const {
  OrderedJson out = ordered_with_base(base_info);
  out["content"] = base64;
  out["duration"] = duration;
  return dump(out);
}

std::string VoiceMessage::debug() const {
  return DebugRecord("VoiceMessage")
      .field("base_info", debug_base_info(base_info))
      .field("base64", debug_text(base64))
      .field("duration", std::to_string(duration))
      .finish();
}

// Both ends of the range are allowed: 1 and 60 pass, 0 and 61 are refused. The refused value goes
// to the developer log, while the caller gets only the error InvalidArgumentAudioDuration as
// recorded by record_error().
Result<void> check_voice_duration(std::uint32_t duration) {
  if (duration >= kMinDuration && duration <= kMaxDuration) return {};
  common::dev_log::error(kVoiceMessageTarget, "invalid 'content.duration': {}", duration);
  return std::unexpected(record_error(kVoiceMessageTarget, EngineError::InvalidArgumentAudioDuration));
}

}  // namespace vlim
