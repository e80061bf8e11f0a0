#pragma once
// "VL:SightMsg": a short video. The host supplies its thumbnail and duration
// and compresses it through its compression callback; the engine only checks
// the duration limit and measures the file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/message/content/media_content.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim::logging {
class Logger;
}

namespace vlim {

class SightMessage final : public MediaContent<SightMessage> {
 public:
  std::optional<std::string> base64;  // the host's thumbnail, passed through
  std::uint64_t size = 0;             // bytes
  std::uint32_t duration = 0;         // seconds
  bool is_original = false;           // send uncompressed; local only, never sent

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, media_name, local_path, remote_url, base64, size, duration,
                    is_original);
  }

  [[nodiscard]] static MessageType get_msg_type();
  // "size", "duration" and "isFull" also accept numbers written as strings
  // and booleans written as numbers.
  [[nodiscard]] static content_json::JsonResult<SightMessage> from_json(std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  // Without "localPath" and "isFull", keys sorted.
  [[nodiscard]] Result<std::string> encode_for_send() const override;
  [[nodiscard]] std::string debug() const override;
};

// The checks that come before the host's compression: the duration must not
// exceed `duration_limit` seconds (SightMsgDurationLimit, also for an uploaded
// video); an uploaded video needs nothing more (false); otherwise a local path
// is required and an empty name is taken from it (true: compress and
// measure next).
[[nodiscard]] Result<bool> check_sight_before_send(SightMessage& sight,
                                                   std::uint32_t duration_limit);

// What an answer of the host's compression that comes after the wait ended
// does: a warn record through `logger`. The logger is held only until then.
[[nodiscard]] UniqueFunction<void()> late_compress_answer_record(
    std::shared_ptr<logging::Logger> logger);

}  // namespace vlim
