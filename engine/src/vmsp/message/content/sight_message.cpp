/*
 * Reads and writes the JSON of a short video message and runs the checks that come before it is
 * compressed and sent. One helper builds both written forms, the stored one with the local keys
 * and the wire one without them, so a key added there reaches both unless it is guarded. The
 * pre-send check may also change the message, since it can fill in the media name. A separate
 * callable logs a compression answer that arrives too late.
 */
#include "engine/src/vmsp/message/content/sight_message.h"

#include "common/dev_log.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/media_file.h"
#include "engine/src/vmsp/message/utils.h"
#include "logger/src/log/logger.h"

namespace vlim {

using namespace content_json;

namespace {

constexpr std::string_view kSightMessageTarget = "vlim::vmsp::message::content::sight_message";
constexpr std::string_view kLateAnswerTag = "P-sight_compress-S";

// `out` arrives already holding the base part, and its type J settles the key order: encode()
// passes an ordered object, encode_for_send() a sorted one. `local_keys` is true only for
// encode(), which keeps "localPath" and "isFull" off the wire.
template <class J>
J tree(const SightMessage& m, J out, bool local_keys) {
  out["name"] = m.media_name;
  if (local_keys) out["localPath"] = m.local_path;
  out["sightUrl"] = m.remote_url;
  // Without a thumbnail the "content" key is left out rather than written as null or as an empty
  // text.
  if (m.base64) out["content"] = *m.base64;
  out["size"] = m.size;
  out["duration"] = m.duration;
  if (local_keys) out["isFull"] = m.is_original;
  return out;
}

// A key read through one of the tolerant readers; absent leaves `out`.
template <class T, class Reader>
bool read_tolerant(const Value* value, T& out, Reader reader) {
  // An absent key counts as success, so the field keeps its default; a value the reader cannot
  // convert returns false and makes from_json() refuse the whole message.
  if (!value) return true;
  const auto v = reader(*value);
  if (!v) return false;
  out = *v;
  return true;
}

}  // namespace

MessageType SightMessage::get_msg_type() {
  return MessageType{"VL:SightMsg", MessageFlag::Count, true, false, false};
}

content_json::JsonResult<SightMessage> SightMessage::from_json(std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("SightMessage");
  const Fields fields(*object,
                      {"name", "localPath", "sightUrl", "content", "size", "duration", "isFull"});
  SightMessage m;
  // The chain stops at the first field that fails, and the partly filled `m` is then dropped,
  // never returned.
  if (!fields.ok() || !read(fields.get("name"), m.media_name) ||
      !read(fields.get("localPath"), m.local_path) || !read(fields.get("sightUrl"), m.remote_url) ||
      !read(fields.get("content"), m.base64) ||
      !read_tolerant(fields.get("size"), m.size, &deserializer_int_or_str_to_u64) ||
      !read_tolerant(fields.get("duration"), m.duration, &deserializer_int_or_str_to_u32) ||
      !read_tolerant(fields.get("isFull"), m.is_original, &deserializer_bool_or_int_to_bool)) {
    return refused("SightMessage");
  }
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> SightMessage::encode() const {
  return dump(tree(*this, ordered_with_base(base_info), true));
}

Result<std::string> SightMessage::encode_for_send() const {
  return dump(tree(*this, sorted_with_base(base_info), false));
}

std::string SightMessage::debug() const {
  return DebugRecord("SightMessage")
      .field("base_info", debug_base_info(base_info))
      .field("media_name", debug_text(media_name))
      .field("local_path", debug_text(local_path))
      .field("remote_url", debug_text(remote_url))
      .field("base64", debug_option(base64))
      .field("size", std::to_string(size))
      .field("duration", std::to_string(duration))
      .field("is_original", is_original)
      .finish();
}

Result<bool> check_sight_before_send(SightMessage& sight, std::uint32_t duration_limit) {
  // The limit itself is allowed: with a limit of 10, a duration of 10 passes and 11 is refused.
  // This test must stay ahead of the URL test below, or an uploaded video would skip it.
  if (sight.duration > duration_limit) {
    common::dev_log::error(kSightMessageTarget, "invalid 'message.duration': {}", sight.duration);
    return std::unexpected(record_error(kSightMessageTarget, EngineError::SightMsgDurationLimit));
  }
  if (!sight.remote_url.empty()) return false;
  if (sight.local_path.empty()) {
    return std::unexpected(record_error(kSightMessageTarget, EngineError::InvalidArgumentMediaLocalPath));
  }
  // Works on the caller's message in place; an error from it is handed on unchanged.
  auto named = media_file::fill_media_name(sight.media_name, sight.local_path, kSightMessageTarget);
  if (!named) return std::unexpected(named.error());
  return true;
}

// The callable takes over the shared pointer, so the logger stays alive as long as the callable
// does. With a null logger, calling it does nothing.
UniqueFunction<void()> late_compress_answer_record(std::shared_ptr<logging::Logger> logger) {
  return [logger = std::move(logger)] {
    if (logger) {
      logger->warn(kLateAnswerTag, logging::Logger::create_log_content(), 0,
                   logging::log_location());
    }
  };
}

}  // namespace vlim
