/*
 * Converts a voice content kept as a media file between its fields and JSON, and checks it before
 * sending. Both encoders go through tree, and only encode writes the local path.
 * handle_msg_before_send is the step before encode_for_send: it may fill the name in place, so it
 * has to run first for that name to be in the sent text.
 */
#include "engine/src/vmsp/message/content/hqvc_message.h"

#include "engine/src/vmsp/message/content/voice_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/media_file.h"

namespace vlim {

using namespace content_json;

namespace {
constexpr std::string_view kHqvcMessageTarget = "vlim::vmsp::message::content::hqvc_message";

template <class J>
J tree(const HQVoiceMessage& m, J out, bool with_local_path) {
  out["name"] = m.media_name;
  if (with_local_path) out["localPath"] = m.local_path;
  out["remoteUrl"] = m.remote_url;
  out["duration"] = m.duration;
  return out;
}
}  // namespace

content_json::JsonResult<HQVoiceMessage> HQVoiceMessage::from_json(std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("HQVoiceMessage");
  const Fields fields(*object, {"name", "localPath", "remoteUrl", "duration"});
  HQVoiceMessage m;
  // The chain stops at the first refused member and `m` is dropped. Absent members keep their
  // defaults, so {} is accepted.
  if (!fields.ok() || !read(fields.get("name"), m.media_name) ||
      !read(fields.get("localPath"), m.local_path) ||
      !read(fields.get("remoteUrl"), m.remote_url) || !read(fields.get("duration"), m.duration)) {
    return refused("HQVoiceMessage");
  }
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> HQVoiceMessage::encode() const {
  return dump(tree(*this, ordered_with_base(base_info), true));
}

Result<std::string> HQVoiceMessage::encode_for_send() const {
  return dump(tree(*this, sorted_with_base(base_info), false));
}

std::string HQVoiceMessage::debug() const {
  return DebugRecord("HQVoiceMessage")
      .field("base_info", debug_base_info(base_info))
      .field("media_name", debug_text(media_name))
      .field("local_path", debug_text(local_path))
      .field("remote_url", debug_text(remote_url))
      .field("duration", std::to_string(duration))
      .finish();
}

Result<void> handle_msg_before_send(HQVoiceMessage& hqvc) {
  // An uploaded voice returns before the duration check, so its duration is not looked at here.
  if (!hqvc.remote_url.empty()) return {};
  if (hqvc.local_path.empty()) {
    return std::unexpected(record_error(kHqvcMessageTarget, EngineError::InvalidArgumentMediaLocalPath));
  }
  // The duration is checked before the name is filled, so a refused one leaves media_name as the
  // host gave it.
  if (auto checked = check_voice_duration(hqvc.duration); !checked) return checked;
  return media_file::fill_media_name(hqvc.media_name, hqvc.local_path, kHqvcMessageTarget);
}

}  // namespace vlim
